# The tool's version, kept here and nowhere else: the banner, the log's start line, the version
# resource and the application manifest all read it from the header generated below.
set(TIDEWELL_VERSION "1.2.61.1081" CACHE STRING "Version of the tool: major.minor.build.revision")
if(NOT TIDEWELL_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "TIDEWELL_VERSION must be four numbers joined by dots, not ${TIDEWELL_VERSION}")
endif()
set(TIDEWELL_VERSION_MAJOR ${CMAKE_MATCH_1})
set(TIDEWELL_VERSION_MINOR ${CMAKE_MATCH_2})
set(TIDEWELL_VERSION_BUILD ${CMAKE_MATCH_3})
set(TIDEWELL_VERSION_REVISION ${CMAKE_MATCH_4})
foreach(part MAJOR MINOR BUILD REVISION)
    # The version resource and the manifest hold each part in 16 bits.
    if(TIDEWELL_VERSION_${part} GREATER 65535)
        message(FATAL_ERROR "TIDEWELL_VERSION: each part must be 0 to 65535 (${TIDEWELL_VERSION})")
    endif()
    math(EXPR TIDEWELL_VERSION_${part} "${TIDEWELL_VERSION_${part}}")  # drops leading zeros
endforeach()

# The manifest names the processor the program is built for.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(TIDEWELL_MANIFEST_ARCH "amd64")
else()
    set(TIDEWELL_MANIFEST_ARCH "x86")
endif()

set(TIDEWELL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/tidewellwrap/resources/TidewellVersion.h.in"
               "${TIDEWELL_GENERATED_DIR}/TidewellVersion.h" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/tidewellwrap/resources/Tidewell.manifest.in"
               "${TIDEWELL_GENERATED_DIR}/Tidewell.manifest" @ONLY)
