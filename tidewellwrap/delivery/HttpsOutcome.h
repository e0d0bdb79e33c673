#pragma once
// How an HTTPS request ended, and everything said about it: the run's result code, whether
// another attempt may get past it, and the words for the console, the log and the result.
// Pure: the request itself lives in HttpsSession.
#include <cstdint>
#include <string>

// The low 16 bits of a failed HTTPS delivery (0x8009xxxx). Below 600 the server's own HTTP
// status; kProxyStatusBase + status the proxy's answer to the tunnel request; the rest are
// network failures, numbered as WinINet numbers them so earlier results read the same.
inline constexpr uint16_t kProxyStatusBase = 0x3000;
enum HttpsFailure : uint16_t {
    kHttpsTimedOut = 12002,
    kHttpsInternalFailure = 12004,
    kHttpsBadSettings = 12005,  // the URL or the pin is not usable
    kHttpsNameNotResolved = 12007,
    kHttpsCannotConnect = 12029,
    kHttpsConnectionReset = 12030,
    kHttpsUntrusted = 12045,
    kHttpsHandshakeFailed = 12157,
    kHttpsPinMismatch = 12169,
};

// libcurl's verdict on one request, as the rest of the program needs it.
struct HttpsOutcome {
    int curlCode = 0;        // CURLE_OK or the error
    long status = 0;         // the server's HTTP status, 0 when none came
    long proxyStatus = 0;    // the proxy's answer to CONNECT, 0 without a proxy
    bool viaProxy = false;
    bool proxyLoginGiven = false;
    std::string serverKeyPin;  // "sha256//..." of the key the server showed, when it was seen
    uint64_t bodySize = 0;     // the request's body, and how much of it left before the answer ended
    uint64_t bodySent = 0;
    uint16_t localFailure = 0;  // set when the request failed on our side (file, settings)
};

// 200, 201 and 204 mean the file is there.
bool IsHttpsSuccess(long status);

// 0 when the request got a success answer after its whole body left, else the low 16 bits of
// the result (a success answered before the body was all sent ended the connection early).
uint16_t HttpsFailureCode(const HttpsOutcome& outcome);

// A failure that another attempt may get past: a reset, a time-out, a name or connection that
// failed, a failed handshake, a 5xx from the server or the proxy. A pin that does not match, a
// certificate that is not trusted, a 4xx and a proxy's 407 are final.
bool IsTransientHttpsFailure(uint16_t code);

// "HTTP 503", "HTTP 403 from the proxy", "error 12030": a code as the console shows it.
std::string HttpsCodeText(uint16_t code);

// What a code means, for the result words: "the server's key does not match the pin", ...
std::string HttpsCodeWords(uint16_t code);

// The console line of a failed upload (no trailing line breaks); proxy is "host:port" of the
// proxy in use or empty.
std::string HttpsFailureLine(const HttpsOutcome& outcome, const std::string& url, const std::string& proxy);

// What keeps the early check's target from taking the upload, empty when nothing does: a key,
// certificate or proxy refusal in words, a network failure or a 5xx by its number (a 401 or 404
// to a request without credentials is expected).
std::string HttpsCheckProblem(const HttpsOutcome& outcome, const std::string& proxy);

// "Uploading: 120.5 MB of 200.0 MB (60%)"; sizes of any width.
std::string UploadProgressLine(uint64_t sent, uint64_t total);
