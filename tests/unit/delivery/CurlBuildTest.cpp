// The libcurl the program links: Schannel for TLS, SSPI for proxy logins, HTTP and HTTPS only,
// no other library inside, and no certificate file or folder of the build machine as a default.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <set>
#include <string>

#ifndef CURL_STATICLIB
#error "libcurl must be linked statically: CURL_STATICLIB comes with the curl_lib target"
#endif

namespace {

const curl_version_info_data& VersionInfo() {
    return *curl_version_info(CURLVERSION_NOW);
}

TEST(CurlBuild, TlsIsSchannelAndNothingElse) {
    const curl_version_info_data& info = VersionInfo();
    ASSERT_NE(info.ssl_version, nullptr);
    EXPECT_STREQ(info.ssl_version, "Schannel");
    EXPECT_TRUE(info.features & CURL_VERSION_SSL);
    EXPECT_FALSE(info.features & CURL_VERSION_MULTI_SSL);

    const curl_ssl_backend** backends = nullptr;
    EXPECT_EQ(curl_global_sslset(CURLSSLBACKEND_SCHANNEL, nullptr, &backends), CURLSSLSET_OK);
    ASSERT_NE(backends, nullptr);
    ASSERT_NE(backends[0], nullptr);
    EXPECT_EQ(backends[0]->id, CURLSSLBACKEND_SCHANNEL);
    EXPECT_EQ(backends[1], nullptr) << "another TLS back end is built in: " << backends[1]->name;
}

// A corporate proxy asks for Negotiate or NTLM; SSPI answers with the logged-on user's login.
TEST(CurlBuild, ProxyLoginsGoThroughSspi) {
    const int features = VersionInfo().features;
    EXPECT_TRUE(features & CURL_VERSION_SSPI);
    EXPECT_TRUE(features & CURL_VERSION_SPNEGO);
    EXPECT_TRUE(features & CURL_VERSION_NTLM);
    EXPECT_TRUE(features & CURL_VERSION_KERBEROS5);
    EXPECT_FALSE(features & CURL_VERSION_GSSAPI);
}

TEST(CurlBuild, SpeaksHttpAndHttpsOnly) {
    std::set<std::string> protocols;
    for (const char* const* p = VersionInfo().protocols; *p; ++p) {
        protocols.insert(*p);
    }
    EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));

    // A URL of another scheme is refused before anything is resolved or opened.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(easy);
    for (const char* url : {"file:///C:/windows/win.ini", "ftp://127.0.0.1:1/x", "smb://127.0.0.1/x",
                            "ldap://127.0.0.1:1/", "dict://127.0.0.1:1/", "gopher://127.0.0.1:1/",
                            "telnet://127.0.0.1:1/", "tftp://127.0.0.1:1/x"}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url), CURLE_OK);
        EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_UNSUPPORTED_PROTOCOL);
    }
}

TEST(CurlBuild, LinksNoCompressionIdnPslSshOrHttp2) {
    const curl_version_info_data& info = VersionInfo();
    for (const auto& [flag, name] : {std::pair{CURL_VERSION_LIBZ, "zlib"}, {CURL_VERSION_BROTLI, "brotli"},
                                     {CURL_VERSION_ZSTD, "zstd"}, {CURL_VERSION_IDN, "IDN"},
                                     {CURL_VERSION_PSL, "PSL"}, {CURL_VERSION_HTTP2, "HTTP/2"},
                                     {CURL_VERSION_HTTP3, "HTTP/3"}, {CURL_VERSION_UNIX_SOCKETS, "Unix sockets"}}) {
        EXPECT_FALSE(info.features & flag) << name;
    }
    EXPECT_EQ(info.libz_version, nullptr);
    EXPECT_EQ(info.libssh_version, nullptr);
    EXPECT_EQ(info.libidn, nullptr);
    EXPECT_EQ(info.nghttp2_version, nullptr);
}

// Schannel trusts the system store. A default CA path baked in from the build machine
// (/etc/ssl/certs/ca-certificates.crt) would name a folder on the current drive any user may create.
TEST(CurlBuild, HasNoDefaultCaFileOrFolder) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(easy);
    char* cainfo = reinterpret_cast<char*>(1);
    char* capath = reinterpret_cast<char*>(1);
    ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &cainfo), CURLE_OK);
    ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &capath), CURLE_OK);
    EXPECT_EQ(cainfo, nullptr) << cainfo;
    EXPECT_EQ(capath, nullptr) << capath;
}

}  // namespace
