# Third-party libraries, built from Debian's source packages that scripts/setup.sh fetches.
set(TIDEWELL_DEPS_DIR "/opt/tidewell-deps" CACHE PATH "Folder holding src/ with the source packages")

function(tidewell_find_source var pattern)
    file(GLOB found LIST_DIRECTORIES true "${TIDEWELL_DEPS_DIR}/src/${pattern}")
    list(LENGTH found n)
    if(n EQUAL 0)
        message(FATAL_ERROR "Missing ${pattern} under ${TIDEWELL_DEPS_DIR}/src: run scripts/setup.sh")
    endif()
    list(GET found 0 first)
    set(${var} "${first}" PARENT_SCOPE)
endfunction()

# Expat with UTF-16 characters (XML_Char is wchar_t).
tidewell_find_source(EXPAT_DIR "expat-*/expat")
set(EXPAT_CONFIG_DIR "${CMAKE_BINARY_DIR}/deps/expat")
file(WRITE "${EXPAT_CONFIG_DIR}/expat_config.h.in" [=[
#define BYTEORDER 1234
#define XML_CONTEXT_BYTES 1024
#define XML_DTD 1
#define XML_NS 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
]=])
configure_file("${EXPAT_CONFIG_DIR}/expat_config.h.in" "${EXPAT_CONFIG_DIR}/expat_config.h" COPYONLY)
add_library(expat_w STATIC
    "${EXPAT_DIR}/lib/xmlparse.c" "${EXPAT_DIR}/lib/xmlrole.c" "${EXPAT_DIR}/lib/xmltok.c")
target_include_directories(expat_w PRIVATE "${EXPAT_CONFIG_DIR}" SYSTEM PUBLIC "${EXPAT_DIR}/lib")
target_compile_definitions(expat_w PUBLIC XML_STATIC XML_UNICODE XML_UNICODE_WCHAR_T)
target_compile_options(expat_w PRIVATE -w)

# The LZMA SDK's 7z decoder.
tidewell_find_source(LZMA_SDK_DIR "7zip-*/C")
set(LZMA_SDK_SOURCES 7zAlloc 7zArcIn 7zBuf 7zBuf2 7zCrc 7zCrcOpt 7zDec 7zFile 7zStream Bcj2 Bra
    Bra86 BraIA64 CpuArch Delta Lzma2Dec LzmaDec Ppmd7 Ppmd7Dec)
list(TRANSFORM LZMA_SDK_SOURCES PREPEND "${LZMA_SDK_DIR}/")
list(TRANSFORM LZMA_SDK_SOURCES APPEND ".c")
add_library(lzma_sdk STATIC ${LZMA_SDK_SOURCES})
target_include_directories(lzma_sdk SYSTEM PUBLIC "${LZMA_SDK_DIR}")
target_compile_definitions(lzma_sdk PUBLIC Z7_PPMD_SUPPORT Z7_EXTRACT_ONLY)
target_compile_options(lzma_sdk PRIVATE -w)

# zlib (static, from libz-mingw-w64-dev) and minizip's zip writer over the Win32 file layer.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
tidewell_find_source(ZLIB_SRC_DIR "zlib-*")
set(MINIZIP_DIR "${ZLIB_SRC_DIR}/contrib/minizip")
add_library(minizip STATIC "${MINIZIP_DIR}/zip.c" "${MINIZIP_DIR}/ioapi.c" "${MINIZIP_DIR}/iowin32.c")
target_include_directories(minizip SYSTEM PUBLIC "${MINIZIP_DIR}")
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
target_compile_definitions(minizip PRIVATE NOCRYPT NOUNCRYPT)
target_compile_options(minizip PRIVATE -w)

# libcurl for the HTTPS delivery: static, Schannel for TLS (the system's certificate store), SSPI for
# proxy logins with the user's own credentials, HTTP and HTTPS only, nothing else linked in. Its
# options are set in this function's scope, which curl's folder inherits; none reach ours.
function(tidewell_add_curl)
    tidewell_find_source(CURL_SRC_DIR "curl-*/lib/easy.c")
    get_filename_component(CURL_SRC_DIR "${CURL_SRC_DIR}" DIRECTORY)
    get_filename_component(CURL_SRC_DIR "${CURL_SRC_DIR}" DIRECTORY)
    set(BUILD_SHARED_LIBS OFF)
    set(BUILD_CURL_EXE OFF)
    set(BUILD_TESTING OFF)
    set(ENABLE_MANUAL OFF)
    set(CURL_ENABLE_EXPORT_TARGET OFF)
    set(PICKY_COMPILER OFF)
    set(HTTP_ONLY ON)
    set(CURL_USE_SCHANNEL ON)
    set(CURL_WINDOWS_SSPI ON)
    set(CURL_USE_OPENSSL OFF)
    set(CURL_USE_LIBSSH2 OFF)
    set(CURL_USE_LIBSSH OFF)
    set(CURL_USE_GSSAPI OFF)
    set(CURL_USE_LIBPSL OFF)
    set(USE_LIBIDN2 OFF)
    set(USE_WIN32_IDN OFF)
    set(USE_NGHTTP2 OFF)
    # curl asks for zlib through a cache entry that defaults to AUTO, and on a first configure
    # creating that entry drops a plain variable of the same name; only a cache entry holds.
    set(CURL_ZLIB OFF CACHE STRING "" FORCE)
    # Our own find_package(ZLIB) above left ZLIB_FOUND set, which curl reads as zlib found.
    set(ZLIB_FOUND OFF)
    set(CURL_BROTLI OFF)
    set(CURL_ZSTD OFF)
    set(ENABLE_UNIX_SOCKETS OFF)
    # The whole program is built with UNICODE and for Windows 7; curl's checks must agree.
    set(ENABLE_UNICODE ON)
    set(CURL_TARGET_WINDOWS_VERSION 0x0601)
    # Left to detect, curl bakes the build machine's /etc/ssl paths in as default CA file and
    # folder (CURLINFO_CAINFO reports them); on Windows such a path names a folder any user may
    # create on the current drive. Schannel trusts the system store only.
    set(CURL_CA_BUNDLE none CACHE STRING "" FORCE)
    set(CURL_CA_PATH none CACHE STRING "" FORCE)
    add_subdirectory("${CURL_SRC_DIR}" "${CMAKE_BINARY_DIR}/deps/curl" EXCLUDE_FROM_ALL)
    target_compile_options(libcurl PRIVATE -w)
    get_target_property(curl_includes libcurl INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET libcurl APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${curl_includes})
    # CURL_STATICLIB comes with libcurl's interface.
    add_library(curl_lib INTERFACE)
    target_link_libraries(curl_lib INTERFACE libcurl)
endfunction()
tidewell_add_curl()

# Boost.PropertyTree is header-only; expose only Boost, never the whole of /usr/include.
set(BOOST_LINK_DIR "${CMAKE_BINARY_DIR}/deps/boost-include")
if(NOT EXISTS "${BOOST_LINK_DIR}/boost")
    file(MAKE_DIRECTORY "${BOOST_LINK_DIR}")
    file(CREATE_LINK /usr/include/boost "${BOOST_LINK_DIR}/boost" SYMBOLIC)
endif()
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE "${BOOST_LINK_DIR}")
target_compile_definitions(boost_headers INTERFACE BOOST_ALL_NO_LIB)

# nlohmann-json (Debian's nlohmann-json3-dev), header-only, reached the same way.
set(JSON_LINK_DIR "${CMAKE_BINARY_DIR}/deps/json-include")
if(NOT EXISTS "${JSON_LINK_DIR}/nlohmann")
    file(MAKE_DIRECTORY "${JSON_LINK_DIR}")
    file(CREATE_LINK /usr/include/nlohmann "${JSON_LINK_DIR}/nlohmann" SYMBOLIC)
endif()
add_library(json_headers INTERFACE)
target_include_directories(json_headers SYSTEM INTERFACE "${JSON_LINK_DIR}")

if(TIDEWELL_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
