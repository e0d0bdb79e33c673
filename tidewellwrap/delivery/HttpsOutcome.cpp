/*
 * Reduces the outcome of an HTTPS request to one 16-bit code and derives the retry decision and
 * the wording from it. HttpsFailureCode ranks the evidence: a local failure, then the proxy's
 * refusal, libcurl's error and the server's status. The code's range tells its source: 1 to 599 is
 * the server's status, 12288 to 12887 the proxy's, and the HttpsFailure values lie between the
 * two. The functions that sort codes depend on these ranges staying apart.
 */
#include "delivery/HttpsOutcome.h"

#include <curl/curl.h>

#include <cstdio>

namespace {

bool ProxyRefused(const HttpsOutcome& outcome) {
    // Integer division keeps the first digit: 200 gives 2 and 407 gives 4. A status of 0 means no
    // proxy answered, which is no refusal.
    return outcome.proxyStatus != 0 && outcome.proxyStatus / 100 != 2;
}

uint16_t NetworkFailure(int curlCode) {
    switch (curlCode) {
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return kHttpsPinMismatch;
        case CURLE_PEER_FAILED_VERIFICATION: return kHttpsUntrusted;
        case CURLE_SSL_CONNECT_ERROR: return kHttpsHandshakeFailed;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return kHttpsNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kHttpsCannotConnect;
        case CURLE_OPERATION_TIMEDOUT: return kHttpsTimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE: return kHttpsConnectionReset;
        case CURLE_URL_MALFORMAT: return kHttpsBadSettings;
        // This code is not retried, so a libcurl error that may pass by itself needs a case of its
        // own above.
        default: return kHttpsInternalFailure;
    }
}

// "host:port" of "https://host:port/path".
std::string HostOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    return url.substr(start, url.find('/', start) - start);
}

std::string Megabytes(uint64_t bytes) {
    char text[32];
    // Decimal megabytes: 120500000 bytes give "120.5 MB".
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

bool IsHttpsSuccess(long status) { return status == 200 || status == 201 || status == 204; }

uint16_t HttpsFailureCode(const HttpsOutcome& outcome) {
    if (outcome.localFailure != 0) return outcome.localFailure;
    // A refused tunnel ends the request with a receive error; the proxy's status says more.
    if (ProxyRefused(outcome) && outcome.proxyStatus < 600)
        return static_cast<uint16_t>(kProxyStatusBase + outcome.proxyStatus);
    // Tested before the status, since a transfer can still fail after a status has arrived.
    if (outcome.curlCode != CURLE_OK) return NetworkFailure(outcome.curlCode);
    // Status 201 with 400 of 1000 body bytes sent gives 12030, which is retried; with all 1000
    // sent it gives 0.
    if (IsHttpsSuccess(outcome.status)) return outcome.bodySent < outcome.bodySize ? kHttpsConnectionReset : 0;
    // A status of 600 or more would leave the server's range, so it falls through to the reset
    // code.
    if (outcome.status > 0 && outcome.status < 600) return static_cast<uint16_t>(outcome.status);
    return kHttpsConnectionReset;  // no status line at all
}

bool IsTransientHttpsFailure(uint16_t code) {
    // 12791 is the proxy's 503 and is retried; 12695 is its 407 and is final.
    if (code >= kProxyStatusBase && code < kProxyStatusBase + 600) return code - kProxyStatusBase >= 500;
    // Code 0 gives false here too, so a success is not retried.
    if (code < 600) return code >= 500;
    switch (code) {
        case kHttpsTimedOut:
        case kHttpsNameNotResolved:
        case kHttpsCannotConnect:
        case kHttpsConnectionReset:
        case kHttpsHandshakeFailed: return true;
        default: return false;
    }
}

std::string HttpsCodeText(uint16_t code) {
    if (code >= kProxyStatusBase && code < kProxyStatusBase + 600)
        return "HTTP " + std::to_string(code - kProxyStatusBase) + " from the proxy";
    if (code > 0 && code < 600) return "HTTP " + std::to_string(code);
    return "error " + std::to_string(code);
}

std::string HttpsCodeWords(uint16_t code) {
    // Both texts must begin with "the proxy", because HttpsCheckProblem replaces those first nine
    // characters.
    if (code >= kProxyStatusBase && code < kProxyStatusBase + 600)
        return code - kProxyStatusBase == 407 ? "the proxy wants a login" : "the proxy refused the tunnel";
    if (code > 0 && code < 600) return code >= 500 ? "the server could not take the upload" : "the server refused the upload";
    switch (code) {
        case kHttpsTimedOut: return "no answer in time";
        case kHttpsInternalFailure: return "the upload could not be made";
        case kHttpsBadSettings: return "the URL or the server pin is not valid";
        case kHttpsNameNotResolved: return "the server's or the proxy's name is unknown";
        case kHttpsCannotConnect: return "the server or the proxy could not be reached";
        case kHttpsConnectionReset: return "the connection was reset";
        case kHttpsUntrusted: return "the server's certificate is not trusted";
        case kHttpsHandshakeFailed: return "the TLS handshake failed";
        case kHttpsPinMismatch: return "the server's key does not match the pin";
        default: return "the upload could not be made";
    }
}

std::string HttpsFailureLine(const HttpsOutcome& outcome, const std::string& url, const std::string& proxy) {
    // Meant for a failed outcome: code 0 would end in the default words, "cannot send to".
    const uint16_t code = HttpsFailureCode(outcome);
    const std::string number = " (" + HttpsCodeText(code) + ").";
    std::string words;
    if (code >= kProxyStatusBase && code < kProxyStatusBase + 600) {
        if (code - kProxyStatusBase != 407)
            words = "the proxy " + proxy + " refused the tunnel to " + url;
        else
            words = "the proxy " + proxy + (outcome.proxyLoginGiven ? " refused the login" : " wants a login");
    } else if (code > 0 && code < 600) {
        words = "the server refused " + url;
    } else {
        switch (code) {
            case kHttpsPinMismatch:
                // Returns directly because the server's key, when known, takes the place of the
                // code, ready to be compared with the configured pin.
                return "HTTPS upload failed: the server's key does not match the pin; nothing was sent to " + url +
                       (outcome.serverKeyPin.empty() ? number : " (its key: " + outcome.serverKeyPin + ").");
            case kHttpsUntrusted: words = "the server's certificate is not trusted; nothing was sent to " + url; break;
            case kHttpsCannotConnect:
            // With a proxy in use the client connects to the proxy, so that is the address named;
            // otherwise it is the URL's own host and port.
            case kHttpsNameNotResolved: words = "cannot reach " + (proxy.empty() ? HostOf(url) : "the proxy " + proxy); break;
            case kHttpsConnectionReset: words = "the connection to " + url + " was reset"; break;
            case kHttpsTimedOut: words = "no answer from " + url + " in time"; break;
            case kHttpsHandshakeFailed: words = "no secure connection to " + url; break;
            case kHttpsBadSettings: words = "the URL or the server pin of " + url + " is not valid"; break;
            default: words = "cannot send to " + url; break;
        }
    }
    return "HTTPS upload failed: " + words + number;
}

std::string HttpsCheckProblem(const HttpsOutcome& outcome, const std::string& proxy) {
    const uint16_t code = HttpsFailureCode(outcome);
    // The proxy's codes start at 12288 and pass this test, so its 407 is reported while a server's
    // 401 is not.
    if (code == 0 || code < 500) return std::string();
    // A refusal that no retry gets past is named; a network failure is its number, as for FTP.
    if (code == kHttpsPinMismatch && !outcome.serverKeyPin.empty())
        return HttpsCodeWords(code) + " (its key: " + outcome.serverKeyPin + ")";
    if (code == kHttpsPinMismatch || code == kHttpsUntrusted || code == kHttpsBadSettings)
        return HttpsCodeWords(code) + " (" + HttpsCodeText(code) + ")";
    if (code >= kProxyStatusBase && code < kProxyStatusBase + 600) {
        std::string words = HttpsCodeWords(code);
        // "the proxy wants a login" becomes "the proxy host:8080 wants a login".
        if (!proxy.empty()) words.replace(0, 9, "the proxy " + proxy);
        return words + " (" + HttpsCodeText(code) + ")";
    }
    return HttpsCodeText(code);
}

std::string UploadProgressLine(uint64_t sent, uint64_t total) {
    // An empty file counts as fully sent, which also avoids dividing by zero.
    double share = total == 0 ? 1.0 : static_cast<double>(sent) / static_cast<double>(total);
    if (share > 1.0) share = 1.0;
    // Cut, not rounded: 199.9 of 200 MB shows 99%, so 100% appears only once everything is sent.
    const unsigned percent = static_cast<unsigned>(share * 100.0);
    return "Uploading: " + Megabytes(sent) + " of " + Megabytes(total) + " (" + std::to_string(percent) + "%)";
}
