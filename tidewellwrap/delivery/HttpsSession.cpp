#include "delivery/HttpsSession.h"

#include <wininet.h>

#include "archive/Sha256.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/Utf8.h"
#include "proxy/GetProxy.h"

namespace {

// Every request: TLS, nothing cached or kept from earlier runs, no login or redirect that
// WinINet would make on its own (the program decides what is sent, and where).
constexpr DWORD kRequestFlags = INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_CACHE_WRITE |
                                INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_AUTH |
                                INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;

struct ChainTraits {
    using type = PCCERT_CHAIN_CONTEXT;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::CertFreeCertificateChain(h); }
};

}  // namespace

bool ParseHttpsUrl(const std::wstring& url, HttpsUrl& parts) {
    const std::wstring scheme = L"https://";
    if (url.size() < scheme.size() || ToLower(url.substr(0, scheme.size())) != scheme) return false;
    const std::wstring rest = url.substr(scheme.size());
    const size_t slash = rest.find(L'/');
    const std::wstring authority = rest.substr(0, slash);
    std::wstring path = slash == std::wstring::npos ? L"/" : rest.substr(slash);
    if (authority.find(L'@') != std::wstring::npos || path.find_first_of(L"?#") != std::wstring::npos) return false;

    size_t hostEnd = authority.find(L':');
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring::npos) return false;
        hostEnd = close + 1 < authority.size() ? close + 1 : std::wstring::npos;
        if (hostEnd != std::wstring::npos && authority[hostEnd] != L':') return false;
    }
    HttpsUrl result;
    result.host = authority.substr(0, hostEnd);
    result.path = path;
    if (result.host.empty() || result.host.find_first_of(L"?#") != std::wstring::npos) return false;
    if (hostEnd != std::wstring::npos) {
        const std::wstring port = authority.substr(hostEnd + 1);
        if (port.empty() || port.size() > 5) return false;
        for (wchar_t c : port)
            if (c < L'0' || c > L'9') return false;
        result.port = std::stoi(port);
        if (result.port < 1 || result.port > 65535) return false;
    }
    parts = result;
    return true;
}

std::wstring HttpsUrlText(const HttpsUrl& parts) {
    return L"https://" + parts.host + L":" + std::to_wstring(parts.port) + parts.path;
}

std::wstring HttpsRemotePath(const std::wstring& folderPath, const std::wstring& remoteName) {
    if (!folderPath.empty() && folderPath.back() == L'/') return folderPath + remoteName;
    return folderPath + L"/" + remoteName;
}

std::wstring ProxyFromRunList(const std::wstring& runProxy, const std::wstring& url) {
    // A login in an entry ("https=user:pw@host:port") is the scanner's business: the upload
    // never logs on to a proxy, so only the address after the last "@" is kept.
    const std::wstring list = ReplaceProxyLogins(runProxy, L"");
    std::wstring host;
    int port = 0;
    if (!ParseProxyForUrl(list, url.c_str(), host, port) || host.empty()) return std::wstring();
    ProxyEndpoint endpoint{host, port};
    return FtpProxyText(endpoint);
}

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return text;
}

std::wstring AuthorizationHeader(const HttpsTarget& target) {
    if (!target.token.empty()) return L"Authorization: Bearer " + target.token + L"\r\n";
    if (target.username.empty()) return std::wstring();
    const std::string basic = Base64(WideToUtf8(target.username + L":" + target.password));
    return L"Authorization: Basic " + std::wstring(basic.begin(), basic.end()) + L"\r\n";
}

std::string HttpsOutcomeText(const HttpsOutcome& outcome) {
    if (outcome.error != ERROR_SUCCESS) return "error " + std::to_string(outcome.error);
    return "HTTP " + std::to_string(outcome.status);
}

DWORD OpenHttpsConnection(const HttpsTarget& target, const HttpsUrl& parts, const char* who,
                          UniqueInternetHandle& internet, UniqueInternetHandle& connection) {
    std::wstring proxy = ProxyFromRunList(target.runProxy, target.url);
    if (!proxy.empty()) {
        APP_LOG(LOG_TRACE, "%s Proxy of the run for %S: %S", who, target.url.c_str(),
                ProxyTextWithoutLogin(proxy).c_str());
    } else {
        ProxyEndpoint endpoint;
        (void)GetProxy(target.url.c_str(), endpoint);
        proxy = FtpProxyText(endpoint);
        if (proxy.empty())
            APP_LOG(LOG_TRACE, "%s No proxy for %S: direct connection", who, target.url.c_str());
        else
            APP_LOG(LOG_TRACE, "%s Proxy for %S: %S", who, target.url.c_str(), ProxyTextWithoutLogin(proxy).c_str());
    }

    const DWORD opened = OpenInternetSession(proxy, who, internet);
    if (opened != ERROR_SUCCESS) return opened;
    // No login here: the credentials go into the upload's own header once the server is known.
    connection.reset(::InternetConnectW(internet.get(), parts.host.c_str(), static_cast<INTERNET_PORT>(parts.port),
                                        nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (!connection) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s InternetConnect failed %lu", who, error);
        return error;
    }
    return ERROR_SUCCESS;
}

UniqueInternetHandle OpenHttpsRequest(HINTERNET connection, const wchar_t* verb, const std::wstring& path,
                                      bool pinned, const char* who) {
    UniqueInternetHandle request(
        ::HttpOpenRequestW(connection, verb, path.c_str(), nullptr, nullptr, nullptr, kRequestFlags, 0));
    if (!request) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s HttpOpenRequest %S failed %lu", who, verb, error);
        ::SetLastError(error);
        return request;
    }
    if (pinned) {
        DWORD flags = 0, size = sizeof(flags);
        (void)::InternetQueryOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, &size);
        flags |= SECURITY_SET_MASK;
        if (!::InternetSetOptionW(request.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)))
            APP_LOG(LOG_WARNING, "%s Security flags 0x%lX refused %lu", who, flags, ::GetLastError());
    }
    return request;
}

bool HasServerCertificate(HINTERNET request) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD size = sizeof(chain);
    if (!::InternetQueryOptionW(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &chain, &size) || !chain)
        return false;
    UniqueHandle<ChainTraits> owned(chain);
    return chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
}

bool CertificateMatchesPin(HINTERNET request, const std::wstring& pin, const char* who) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD size = sizeof(chain);
    if (!::InternetQueryOptionW(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &chain, &size) || !chain) {
        APP_LOG(LOG_ERROR, "%s Cannot read the server's certificate %lu", who, ::GetLastError());
        return false;
    }
    UniqueHandle<ChainTraits> owned(chain);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
        APP_LOG(LOG_ERROR, "%s The server sent no certificate", who);
        return false;
    }
    const CERT_CONTEXT* leaf = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    Sha256 hash;
    if (!hash.IsValid() || !hash.Update(leaf->pbCertEncoded, leaf->cbCertEncoded)) return false;
    const std::string seen = hash.HexDigest();
    if (AnsiToWide(seen) == pin) {
        APP_LOG(LOG_TRACE, "%s The server's certificate matches the pin", who);
        return true;
    }
    APP_LOG(LOG_ERROR, "%s The server's certificate %s does not match the pin %S", who, seen.c_str(), pin.c_str());
    return false;
}

DWORD HttpStatusOf(HINTERNET request) {
    DWORD status = 0, size = sizeof(status);
    if (!::HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        return 0;
    return status;
}

HttpsOutcome ProbeHttpsTarget(HINTERNET connection, const HttpsTarget& target, const HttpsUrl& parts,
                              const char* who) {
    HttpsOutcome outcome;
    const bool pinned = !target.pin.empty();
    UniqueInternetHandle request = OpenHttpsRequest(connection, L"HEAD", parts.path, pinned, who);
    if (!request) {
        outcome.error = ::GetLastError();
        return outcome;
    }
    if (!::HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) {
        outcome.error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s HEAD %S failed %lu", who, parts.path.c_str(), outcome.error);
        return outcome;
    }
    outcome.status = HttpStatusOf(request.get());
    if (outcome.status == 0) {
        outcome.error = ERROR_INTERNET_CONNECTION_ABORTED;
        APP_LOG(LOG_ERROR, "%s HEAD %S: no answer, the connection ended", who, parts.path.c_str());
        return outcome;
    }
    APP_LOG(LOG_TRACE, "%s HEAD %S: HTTP %lu", who, parts.path.c_str(), outcome.status);
    // The proxy's own answer: no tunnel, so no server certificate to look at, and nothing more is sent.
    if (outcome.status == HTTP_STATUS_PROXY_AUTH_REQ) {
        APP_LOG(LOG_ERROR, "%s The proxy asks for a login (407)", who);
        return outcome;
    }
    // Any other answer without a server certificate is the proxy's too (a refused CONNECT, a
    // 503): the server has not proved itself, so neither credentials nor the archive may follow.
    if (!HasServerCertificate(request.get())) {
        outcome.noTunnel = true;
        APP_LOG(LOG_ERROR, "%s HTTP %lu came from the proxy, which opened no tunnel to the server", who,
                outcome.status);
        return outcome;
    }
    if (pinned && !CertificateMatchesPin(request.get(), target.pin, who)) {
        outcome.pinMismatch = true;
        outcome.error = kPinMismatchError;
    }
    return outcome;
}
