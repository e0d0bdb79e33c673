#include "delivery/HttpsSession.h"

#include <curl/curl.h>

#include <mutex>

#include "delivery/FtpSession.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utf8.h"
#include "proxy/GetProxy.h"

namespace {

struct CurlTraits {
    using type = CURL*;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { curl_easy_cleanup(h); }
};
struct CurlListTraits {
    using type = curl_slist*;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { curl_slist_free_all(h); }
};
using UniqueCurl = UniqueHandle<CurlTraits>;
using UniqueCurlList = UniqueHandle<CurlListTraits>;

// libcurl's global set-up (Winsock, SSPI) is not thread-safe: once, whichever thread comes first.
bool CurlReady() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// What the callbacks of one request share.
struct Transfer {
    const HttpsRequest* request = nullptr;
    bool readFailed = false;
    std::string serverKeyPin;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    size_t given = 0;
    if (!transfer->request->body->read(buffer, size * count, given)) {
        transfer->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return given;
}

int SeekBody(void* data, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(data);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return transfer->request->body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

int Progress(void* data, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(data);
    if (transfer->request->progress && uploadTotal > 0)
        transfer->request->progress(static_cast<uint64_t>(uploaded), static_cast<uint64_t>(uploadTotal));
    return 0;
}

// libcurl names the key the server showed in its informational text; nothing else of that
// text is kept (the request's headers never reach this function's output).
int WatchText(CURL*, curl_infotype type, char* text, size_t size, void* data) {
    if (type != CURLINFO_TEXT) return 0;
    static const char kKeyHash[] = " public key hash: sha256//";
    const std::string line(text, size);
    const size_t at = line.find(kKeyHash);
    if (at != std::string::npos) {
        std::string pin = line.substr(at + 1 + 17);
        while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
        static_cast<Transfer*>(data)->serverKeyPin = pin;
    }
    return 0;
}

bool IsUrlPathByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string::npos;
}

bool IsBase64Sha256(const std::wstring& text) {
    if (text.size() != 44 || text[43] != L'=') return false;
    for (size_t i = 0; i < 43; ++i) {
        const wchar_t c = text[i];
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' || c == L'/'))
            return false;
    }
    // The last character before "=" carries 2 bits only: its low 2 must be zero.
    static const std::wstring kAlphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return (kAlphabet.find(text[42]) & 3) == 0;
}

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

std::string HttpsRequestUrl(const HttpsUrl& parts) {
    const std::string path = WideToUtf8(parts.path);
    std::string encoded;
    for (unsigned char c : path) {
        if (IsUrlPathByte(c)) {
            encoded += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return "https://" + WideToUtf8(parts.host) + ":" + std::to_string(parts.port) + encoded;
}

bool IsKeyPinList(const std::wstring& pin) {
    if (pin.empty()) return false;
    for (size_t start = 0; start <= pin.size();) {
        size_t end = pin.find(L';', start);
        if (end == std::wstring::npos) end = pin.size();
        const std::wstring entry = pin.substr(start, end - start);
        if (entry.compare(0, 8, L"sha256//") != 0 || !IsBase64Sha256(entry.substr(8))) return false;
        start = end + 1;
    }
    return true;
}

std::wstring ProxyFromRunList(const std::wstring& runProxy, const std::wstring& url) {
    std::wstring host;
    int port = 0;
    if (!ParseProxyForUrl(ReplaceProxyLogins(runProxy, L""), url.c_str(), host, port) || host.empty())
        return std::wstring();
    ProxyEndpoint endpoint{host, port};
    return FtpProxyText(endpoint);
}

bool ProxyLoginFromRunList(const std::wstring& runProxy, const std::wstring& address, std::wstring& username,
                           std::wstring& password) {
    const std::wstring login = ProxyLoginFor(runProxy, address);
    if (login.empty()) return false;
    const size_t colon = login.find(L':');
    username = login.substr(0, colon);
    password = colon == std::wstring::npos ? std::wstring() : login.substr(colon + 1);
    return true;
}

HttpsProxy ChooseHttpsProxy(const HttpsTarget& target, const char* who) {
    HttpsProxy proxy;
    proxy.address = ProxyFromRunList(target.runProxy, target.url);
    if (!proxy.address.empty()) {
        APP_LOG(LOG_TRACE, "%s Proxy of the run for %S: %S", who, target.url.c_str(), proxy.address.c_str());
        if (ProxyLoginFromRunList(target.runProxy, proxy.address, proxy.username, proxy.password))
            APP_LOG(LOG_TRACE, "%s The run's proxy entry gives a login", who);
    } else {
        ProxyEndpoint endpoint;
        (void)GetProxy(target.url.c_str(), endpoint);
        proxy.address = FtpProxyText(endpoint);
        if (proxy.address.empty())
            APP_LOG(LOG_TRACE, "%s No proxy for %S: direct connection", who, target.url.c_str());
        else
            APP_LOG(LOG_TRACE, "%s Proxy for %S: %S", who, target.url.c_str(),
                    ProxyTextWithoutLogin(proxy.address).c_str());
    }
    if (!proxy.address.empty() && proxy.username.empty() && !target.proxyUsername.empty()) {
        proxy.username = target.proxyUsername;
        proxy.password = target.proxyPassword;
        APP_LOG(LOG_TRACE, "%s The proxy login comes from ProxyUsername", who);
    }
    return proxy;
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

std::string AuthorizationHeader(const HttpsTarget& target) {
    if (!target.token.empty()) return "Authorization: Bearer " + WideToUtf8(target.token);
    if (target.username.empty()) return std::string();
    return "Authorization: Basic " + Base64(WideToUtf8(target.username + L":" + target.password));
}

HttpsOutcome PerformHttpsRequest(const HttpsTarget& target, const HttpsUrl& parts, const HttpsProxy& proxy,
                                 const HttpsRequest& request, const char* who) {
    HttpsOutcome outcome;
    outcome.viaProxy = !proxy.address.empty();
    outcome.proxyLoginGiven = !proxy.username.empty();
    const bool pinned = !target.pin.empty();
    if (pinned && !IsKeyPinList(target.pin)) {
        APP_LOG(LOG_ERROR, "%s ServerPin is not sha256// and the base64 of a key's SHA-256: %S", who, target.pin.c_str());
        outcome.localFailure = kHttpsBadSettings;
        return outcome;
    }
    UniqueCurl curl(CurlReady() ? curl_easy_init() : nullptr);
    if (!curl) {
        APP_LOG(LOG_ERROR, "%s libcurl cannot start", who);
        outcome.localFailure = kHttpsInternalFailure;
        return outcome;
    }
    CURL* h = curl.get();
    Transfer transfer;
    transfer.request = &request;
    char failure[CURL_ERROR_SIZE] = {};
    const std::string url = HttpsRequestUrl(HttpsUrl{parts.host, parts.port, request.path});

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, WatchText);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer);
    // A revocation list that cannot be fetched (an offline machine, a closed proxy) is no
    // verdict; a certificate the list names as revoked still is.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    const std::string pin = WideToUtf8(target.pin);
    if (pinned) {
        // The key decides, inside the handshake: a support server may well use its own certificate.
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    // An explicit choice, so that no environment variable of the machine picks another proxy.
    const std::string proxyUrl = outcome.viaProxy ? "http://" + WideToUtf8(proxy.address) : std::string();
    const std::string proxyUser = WideToUtf8(proxy.username), proxyPassword = WideToUtf8(proxy.password);
    curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (outcome.viaProxy) {
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (outcome.proxyLoginGiven) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
        } else {
            // No login given: the logged-on user's own, through SSPI, as corporate proxies expect.
            curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
        }
    }

    UniqueCurlList headers;
    const std::string authorization = request.withCredentials ? AuthorizationHeader(target) : std::string();
    if (!authorization.empty()) headers.reset(curl_slist_append(headers.release(), authorization.c_str()));
    if (request.body) {
        headers.reset(curl_slist_append(headers.release(), "Content-Type: application/octet-stream"));
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size));
        // Fewer, larger reads and sends: the archive can be gigabytes.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    } else {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Headers of ours go to the server only, never into the proxy's CONNECT.
    curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    outcome.curlCode = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &outcome.proxyStatus);
    outcome.serverKeyPin = transfer.serverKeyPin;
    if (transfer.readFailed) outcome.localFailure = kHttpsInternalFailure;
    // A refused tunnel's status is the proxy's, not the server's.
    if (outcome.proxyStatus != 0 && outcome.proxyStatus / 100 != 2) outcome.status = 0;

    const uint16_t code = HttpsFailureCode(outcome);
    if (code == 0 || (code < 500 && !request.body))
        APP_LOG(LOG_TRACE, "%s %s %S: HTTP %ld", who, request.verb, request.path.c_str(), outcome.status);
    else
        APP_LOG(LOG_ERROR, "%s %s %S failed: %s, %s (libcurl %d: %s)", who, request.verb, request.path.c_str(),
                HttpsCodeText(code).c_str(), HttpsCodeWords(code).c_str(), outcome.curlCode,
                failure[0] ? failure : curl_easy_strerror(static_cast<CURLcode>(outcome.curlCode)));
    if (!outcome.serverKeyPin.empty())
        APP_LOG(pinned && code == kHttpsPinMismatch ? LOG_ERROR : LOG_TRACE, "%s The server's key: %s", who,
                outcome.serverKeyPin.c_str());
    return outcome;
}
