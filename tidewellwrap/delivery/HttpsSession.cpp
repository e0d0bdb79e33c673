#include "delivery/HttpsSession.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "delivery/HttpsServerTrust.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "foundation/Utf8.h"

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
    CURL* curl = nullptr;
    const HttpsRequest* request = nullptr;
    std::wstring host;
    bool readFailed = false;
    long untrustedError = 0;  // set when the program's own check refused the server's certificate
    std::chrono::steady_clock::time_point bodyLeft;  // when the last byte of the body was sent
    bool answerTooSlow = false;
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

// Without a pin the trust store decides, and Wine's Schannel does not ask it: the certificate is
// checked here, after the handshake and before libcurl sends the first byte of the request.
int CheckServerCertificate(void* data, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(data);
    curl_tlssessioninfo* session = nullptr;
    void* context = nullptr;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session &&
        session->backend == CURLSSLBACKEND_SCHANNEL)
        context = session->internals;
    long error = 0;
    if (IsSchannelPeerTrusted(context, transfer->host, error)) return CURL_PREREQFUNC_OK;
    transfer->untrustedError = error ? error : -1;
    return CURL_PREREQFUNC_ABORT;
}

size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

// Also bounds the answer once the body has left: a server that trickles it a few bytes a
// second is never too slow for libcurl's low-speed limit and would hold the run for ever.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(data);
    if (transfer->request->progress && uploadTotal > 0)
        transfer->request->progress(static_cast<uint64_t>(uploaded), static_cast<uint64_t>(uploadTotal));
    if (uploadTotal <= 0 || uploaded < uploadTotal) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (transfer->bodyLeft == std::chrono::steady_clock::time_point()) transfer->bodyLeft = now;
    if (now - transfer->bodyLeft <= std::chrono::seconds(transfer->request->stallSeconds)) return 0;
    transfer->answerTooSlow = true;
    return 1;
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

}  // namespace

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
    transfer.curl = h;
    transfer.request = &request;
    transfer.host = parts.host;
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
    } else {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, CheckServerCertificate);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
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
    if (request.body) {
        curl_off_t sent = 0;
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
        outcome.bodySize = request.body->size;
        outcome.bodySent = static_cast<uint64_t>(sent);
    }
    if (transfer.readFailed) outcome.localFailure = kHttpsInternalFailure;
    if (transfer.answerTooSlow) {
        APP_LOG(LOG_ERROR, "%s %s %S: the answer took more than %ld s after the body", who, request.verb,
                request.path.c_str(), request.stallSeconds);
        outcome.curlCode = CURLE_OPERATION_TIMEDOUT;
    }
    if (transfer.untrustedError != 0) {
        APP_LOG(LOG_ERROR, "%s The server's certificate is not trusted for %S: 0x%08lX", who, parts.host.c_str(),
                static_cast<unsigned long>(transfer.untrustedError));
        outcome.curlCode = CURLE_PEER_FAILED_VERIFICATION;
    }
    // A refused tunnel's status is the proxy's, not the server's.
    if (outcome.proxyStatus != 0 && outcome.proxyStatus / 100 != 2) outcome.status = 0;

    const uint16_t code = HttpsFailureCode(outcome);
    if (outcome.curlCode == CURLE_OK && IsHttpsSuccess(outcome.status) && outcome.bodySent < outcome.bodySize)
        APP_LOG(LOG_ERROR, "%s %s %S: HTTP %ld after %llu of %llu bytes of the body", who, request.verb,
                request.path.c_str(), outcome.status, static_cast<unsigned long long>(outcome.bodySent),
                static_cast<unsigned long long>(outcome.bodySize));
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
