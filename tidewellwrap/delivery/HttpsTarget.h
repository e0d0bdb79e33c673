#pragma once
// Where the HTTPS way sends the archive and what it sends with it: the folder URL's parts, the
// server key pins, the proxy and its login, the server's Authorization header. No network here.
#include <string>

// What the HTTPS way needs, copied out of the configuration (the early check runs on a thread
// of its own). The password and the token only ever go into the Authorization header, the
// proxy's login only to the proxy.
struct HttpsTarget {
    std::wstring url;  // the folder URL as configured
    std::wstring username;
    std::wstring password;
    std::wstring token;
    std::wstring pin;       // "sha256//<base64>" entries separated by ";"; empty: the trust store decides
    std::wstring runProxy;  // the run's proxy list (-PROXY or ClientEnvironmentProxy); empty: look it up
    std::wstring proxyUsername;  // <ProxyUsername> and <ProxyPassword>
    std::wstring proxyPassword;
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

// The URL libcurl is given: HttpsUrlText in UTF-8, with every byte a URL may not hold in its
// path (spaces, letters outside ASCII, quotes...) percent-encoded; "%" is kept as written.
std::string HttpsRequestUrl(const HttpsUrl& parts);

// The folder's path, a "/" unless it already ends in one, and the remote name.
std::wstring HttpsRemotePath(const std::wstring& folderPath, const std::wstring& remoteName);

// Whether pin is one or more "sha256//" + base64 of a SHA-256 (44 characters), separated by ";".
bool IsKeyPinList(const std::wstring& pin);

// The proxy ("host:port") for url from the run's own proxy list when there is one, "" when the
// list names no host; used before the system's settings are asked. Logins are left out; an
// entry without a port names port 80.
std::wstring ProxyFromRunList(const std::wstring& runProxy, const std::wstring& url);

// The login written in front of address ("host:port") in the run's proxy list
// ("https=user:password@host:port"); false when that entry has none.
bool ProxyLoginFromRunList(const std::wstring& runProxy, const std::wstring& address, std::wstring& username,
                           std::wstring& password);

// The proxy a request goes through: empty address for a direct connection.
struct HttpsProxy {
    std::wstring address;  // "host:port"
    std::wstring username;
    std::wstring password;
};

// The run's proxy list first, then what GetProxy finds for the URL, else direct. The login
// comes from the run's entry, else from ProxyUsername/ProxyPassword; none: the logged-on
// user's own credentials are offered (Negotiate, NTLM) should the proxy ask.
HttpsProxy ChooseHttpsProxy(const HttpsTarget& target, const char* who);

std::string Base64(const std::string& bytes);

// "Authorization: Bearer <token>" when a token is set, else "Authorization: Basic <base64 of
// user:password in UTF-8>" when a user is set, else "".
std::string AuthorizationHeader(const HttpsTarget& target);
