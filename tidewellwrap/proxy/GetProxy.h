#pragma once
// Which proxy, if any, the program's own connections to a URL go through, and the proxy
// hand-over in kv.repos. Free of <winhttp.h> and <wininet.h>, so either side may include it.
#include <string>

struct ProxyEndpoint {
    std::wstring m_wsHost;  // empty: no proxy chosen
    int m_nPort = 0;        // 0 when the chosen entry names no port
};

// 1 when endpoint holds the proxy to use; 0 for a direct connection. Sources, first answer
// wins: kv.repos in the current directory, the user's static Internet settings, then
// automatic discovery (auto-detection and/or a configuration script). url may be null.
// A caller connects through the proxy only when the endpoint's host is not empty.
[[nodiscard]] int GetProxy(const wchar_t* url, ProxyEndpoint& endpoint);

// The sources. Each sets useProxy to 1 on entry and returns 1 when it settled the question
// (useProxy 0: direct, endpoint untouched; else the endpoint was filled), 0 to pass on.
[[nodiscard]] int GetProxyFromRepository(const wchar_t* url, ProxyEndpoint& endpoint, int& useProxy);
[[nodiscard]] int GetIEStaticProxy(const wchar_t* url, ProxyEndpoint& endpoint, int& useProxy);
[[nodiscard]] int GetAutoProxy(const std::wstring& url, ProxyEndpoint& endpoint, int& useProxy);

// Picks the entry of a proxy list ("a:1", "http=a:1;ftp=b:2", "socks=s:1080", ...) that
// serves url (null counts as http) and splits it into host and port. 0 only for an empty
// list, outputs untouched.
[[nodiscard]] int ParseProxyForUrl(std::wstring proxyList, const wchar_t* url, std::wstring& host, int& port);

// Each entry of a ";"-separated proxy list with its login (the text before the entry's last
// "@", after a "protocol=" word) replaced by login: "http=user:pw@host:8080" with "***@" gives
// "http=***@host:8080", with "" gives "http=host:8080".
std::wstring ReplaceProxyLogins(const std::wstring& proxyText, const std::wstring& login);

// The login ("user:password", the text before the last "@") of the list's first entry whose
// address after it is address ("host:port", host compared without case); "" when none has one.
std::wstring ProxyLoginFor(const std::wstring& proxyText, const std::wstring& address);

// The proxy text as the log may show it: every login becomes "***", and an entry without "@"
// before the last login is hidden whole ("***"), since a ";" in a password splits its login.
std::wstring ProxyTextWithoutLogin(const std::wstring& proxyText);

// True when an entry of the bypass list (blank or ";" separated wildcard patterns matched
// case-sensitively against the URL's scheme and host part, or "<local>" for a URL without
// any ".") covers url.
bool IsUrlBypassed(const std::wstring& bypassList, const std::wstring& url);

// 1 for "https://", 2 for "ftp://", 0 for anything else (case-sensitive prefixes).
int ClassifyUrlScheme(const wchar_t* url);

// "*" matches any run of characters (none included), "?" exactly one; everything else
// must be equal, code unit for code unit.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text);

// Writes the two proxy lists into folder\kv.repos ("kv.repos" when folder is null), keeping
// every other key of an existing file. 1 when the file was written.
[[nodiscard]] int SetProxyToRepository(const wchar_t* folder, const std::wstring& serverList,
                                       const std::wstring& bypassList);

// Reads both proxy lists from kv.repos in the current directory; 0 when the file cannot be
// read or either key is missing (either value may be empty).
[[nodiscard]] int ReadProxyListsFromRepository(std::wstring& serverList, std::wstring& bypassList);
