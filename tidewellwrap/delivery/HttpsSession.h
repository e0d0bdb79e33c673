#pragma once
// Reaching the configured HTTPS folder through WinINet: the URL's parts, the proxy, the
// connection, and a first request without credentials that proves who answers (the server's
// certificate against the configured pin) before any secret or byte of the archive is sent.
// Shared by the upload and the early check.
#include <windows.h>

#include <string>

#include "delivery/FtpSession.h"

// What the HTTPS way needs, copied out of the configuration (the early check runs on a thread
// of its own). The password and the token only ever go into the Authorization header.
struct HttpsTarget {
    std::wstring url;  // the folder URL as configured
    std::wstring username;
    std::wstring password;
    std::wstring token;
    std::wstring pin;       // SHA-256 of the certificate (DER), lower-case hex; empty: trust store
    std::wstring runProxy;  // the run's proxy list (-PROXY or ClientEnvironmentProxy); empty: look it up
};

struct HttpsUrl {
    std::wstring host;
    int port = 443;
    std::wstring path;  // starts with "/"
};

// Splits "https://host[:port][/path]" (scheme case-insensitive, "[v6]" hosts kept whole). False
// for another scheme, an empty host, a login in the URL, a port outside 1-65535, or a query or
// fragment (the URL names a folder).
bool ParseHttpsUrl(const std::wstring& url, HttpsUrl& parts);

// "https://host:port/path", as the console names the target.
std::wstring HttpsUrlText(const HttpsUrl& parts);

// The folder's path, a "/" unless it already ends in one, and the remote name.
std::wstring HttpsRemotePath(const std::wstring& folderPath, const std::wstring& remoteName);

// The proxy ("host:port") for url from the run's own proxy list when there is one, "" when the
// list names no host; used before the system's settings are asked. A login in an entry is
// left out (no proxy login is ever attempted).
std::wstring ProxyFromRunList(const std::wstring& runProxy, const std::wstring& url);

std::string Base64(const std::string& bytes);

// "Authorization: Bearer <token>\r\n" when a token is set, else "Authorization: Basic
// <base64 of user:password in UTF-8>\r\n" when a user is set, else "".
std::wstring AuthorizationHeader(const HttpsTarget& target);

// How a request ended: error 0 means the server answered with status.
struct HttpsOutcome {
    DWORD error = ERROR_SUCCESS;  // WinINet's error of a failed transport step
    DWORD status = 0;             // the HTTP status of the answer
    bool pinMismatch = false;     // refused before anything was sent (error is then set too)
    bool noTunnel = false;        // the answer came from the proxy, without TLS to the server
};

// The error that stands for a certificate that does not match the pin.
inline constexpr DWORD kPinMismatchError = 12169;  // ERROR_INTERNET_SEC_INVALID_CERT

// "error N" for a transport failure, "HTTP N" for an answer.
std::string HttpsOutcomeText(const HttpsOutcome& outcome);

// A connection (in connection, from the session in internet) to the URL's host, through the
// proxy for it. Returns 0, or the system error, logged with who's name.
[[nodiscard]] DWORD OpenHttpsConnection(const HttpsTarget& target, const HttpsUrl& parts, const char* who,
                                        UniqueInternetHandle& internet, UniqueInternetHandle& connection);

// A request handle for verb on path with the flags of every request of ours (TLS, no cache, no
// automatic login or redirect); with a pin the trust store's verdict is set aside (the pin is
// checked instead). Null on failure (logged, the error in GetLastError).
UniqueInternetHandle OpenHttpsRequest(HINTERNET connection, const wchar_t* verb, const std::wstring& path,
                                      bool pinned, const char* who);

// Whether request's connection showed a server certificate: false when the answer came from a
// proxy that opened no tunnel.
bool HasServerCertificate(HINTERNET request);

// Compares the certificate of request's connection with the pin; true when they match (a
// mismatch or a certificate that cannot be read is logged).
bool CertificateMatchesPin(HINTERNET request, const std::wstring& pin, const char* who);

// The status of request's answer; 0 when it cannot be read.
DWORD HttpStatusOf(HINTERNET request);

// A HEAD request on the folder without credentials, and the pin checked on its connection.
// The answer's status is reported whatever it is (the folder may well want a login).
HttpsOutcome ProbeHttpsTarget(HINTERNET connection, const HttpsTarget& target, const HttpsUrl& parts,
                              const char* who);
