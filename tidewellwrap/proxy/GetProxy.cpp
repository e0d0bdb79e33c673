#include "proxy/GetProxy.h"

#include <algorithm>

#include <cwchar>
#include <exception>
#include <vector>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "proxy/GetProxyWinHttp.h"
#include "proxy/KeyValueRepository.h"

namespace {

// WinHTTP handles live here only: HINTERNET means a WinINet handle elsewhere.
struct WinHttpHandleTraits {
    using type = HINTERNET;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::WinHttpCloseHandle(h); }
};
using UniqueWinHttpHandle = UniqueHandle<WinHttpHandleTraits>;

const wchar_t kRepositoryFile[] = L"kv.repos";
const wchar_t kProxyServerKey[] = L"ProxyServerList";
const wchar_t kProxyBypassKey[] = L"ProxyBypassList";
const wchar_t kAutoProxyUserAgent[] = L"Quill Varen Fernwatch 7.0 Launcher";

// Copies a string WinHTTP handed over and frees it at once.
std::wstring TakeGlobalString(UniqueGlobalString& owned) {
    std::wstring copy = owned.get() ? owned.get() : L"";
    owned.reset();
    return copy;
}

bool EqualsAsciiIgnoringCase(const std::wstring& a, const wchar_t* b) {
    const size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

void FillEndpoint(ProxyEndpoint& endpoint, const std::wstring& host, int port) {
    endpoint.m_wsHost = host;
    endpoint.m_nPort = port;
}

}  // namespace

int ClassifyUrlScheme(const wchar_t* url) {
    if (!url) return 0;
    if (std::wcsncmp(url, L"https://", 8) == 0) return 1;
    if (std::wcsncmp(url, L"ftp://", 6) == 0) return 2;
    return 0;
}

bool WildcardMatch(const wchar_t* pattern, const wchar_t* text) {
    if (!pattern || !text) return false;
    const wchar_t* p = pattern;
    const wchar_t* t = text;
    const wchar_t* starPattern = nullptr;  // pattern position after the last "*"
    const wchar_t* starText = nullptr;     // text position that "*" was last tried from
    while (*t) {
        if (*p == L'*') {
            ++p;
            if (!*p) return true;
            starPattern = p;
            starText = t;
        } else if (*p && (*p == L'?' || *p == *t)) {
            ++p;
            ++t;
        } else if (starPattern) {
            p = starPattern;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (*p == L'*') ++p;
    return *p == L'\0';
}

int ParseProxyForUrl(std::wstring proxyList, const wchar_t* url, std::wstring& host, int& port) {
    if (proxyList.empty()) return 0;
    // A login is for whoever logs on to the proxy (the scanner); the address follows it.
    proxyList = ReplaceProxyLogins(proxyList, L"");
    const int kind = url ? ClassifyUrlScheme(url) : 0;
    const std::wstring key = kind == 1 ? L"https=" : kind == 2 ? L"ftp=" : L"http=";

    size_t start = 0;
    size_t found = proxyList.find(key);
    if (found != std::wstring::npos) {
        start = found + key.size();
    } else if ((found = proxyList.find(L"socks=")) != std::wstring::npos) {
        start = found + 6;
    } else if ((found = proxyList.find(L'=')) != std::wstring::npos) {
        start = found + 1;
    }
    const size_t end = proxyList.find(L';', start);
    std::wstring work = proxyList.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);

    const size_t prefix = work.find(L"://");
    if (prefix != std::wstring::npos) work.erase(0, prefix + 3);

    const size_t colon = work.find(L':');
    if (colon != std::wstring::npos) {
        host = work.substr(0, colon);
        port = static_cast<int>(std::wcstol(work.c_str() + colon + 1, nullptr, 10));
    } else {
        host = work;
        port = 0;
    }
    return 1;
}

bool IsUrlBypassed(const std::wstring& bypassList, const std::wstring& url) {
    if (bypassList.empty()) return false;

    // Scheme and port stay in what the patterns see; the path goes.
    const size_t scheme = url.find(L"://");
    const size_t slash = url.find(L'/', scheme == std::wstring::npos ? 0 : scheme + 3);
    const std::wstring target = url.substr(0, slash);

    size_t entryStart = 0;
    for (;;) {
        const size_t separator = bypassList.find_first_of(L" ;", entryStart);
        const std::wstring entry = bypassList.substr(
            entryStart, separator == std::wstring::npos ? std::wstring::npos : separator - entryStart);
        if (!entry.empty()) {
            if (WildcardMatch(entry.c_str(), target.c_str())) {
                COMMON_LOG(LOG_NOTICE, "GETPROXY:%S is bypassed in %S", url.c_str(), bypassList.c_str());
                return true;
            }
            if (EqualsAsciiIgnoringCase(entry, L"<local>") && url.find(L'.') == std::wstring::npos)
                return true;
        }
        if (separator == std::wstring::npos) return false;
        entryStart = separator + 1;
    }
}

namespace {

// The length of the "protocol=" word before an entry's address or login; 0 when there is none.
size_t ProtocolLength(const std::wstring& entry) {
    const size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos || equals == 0) return 0;
    const bool word = std::all_of(entry.begin(), entry.begin() + equals, [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    });
    return word ? equals + 1 : 0;
}

// The entries of a ";"-separated proxy list. A ";" in a password splits its login: an entry
// with an "@" and no "protocol=" of its own continues the entry before it when that one holds
// no "@" yet ("jdoe:pa;ss@host:1" is one entry).
std::vector<std::wstring> ProxyEntries(const std::wstring& text) {
    std::vector<std::wstring> entries;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring entry = text.substr(start, end - start);
        start = end + 1;
        const bool continues = !entries.empty() && entry.find(L'@') != std::wstring::npos && ProtocolLength(entry) == 0 &&
                               entries.back().find(L'@') == std::wstring::npos;
        if (continues)
            entries.back() += L";" + entry;
        else
            entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::wstring ReplaceProxyLogins(const std::wstring& proxyText, const std::wstring& login) {
    std::wstring replaced;
    bool first = true;
    for (std::wstring& entry : ProxyEntries(proxyText)) {
        const size_t at = entry.rfind(L'@');
        if (at != std::wstring::npos) entry = entry.substr(0, ProtocolLength(entry.substr(0, at))) + login + entry.substr(at + 1);
        replaced += (first ? L"" : L";") + entry;
        first = false;
    }
    return replaced;
}

std::wstring ProxyLoginFor(const std::wstring& proxyText, const std::wstring& address) {
    for (const std::wstring& entry : ProxyEntries(proxyText)) {
        const size_t at = entry.rfind(L'@');
        if (at == std::wstring::npos) continue;
        std::wstring entryAddress = entry.substr(at + 1);
        const size_t prefix = entryAddress.find(L"://");
        if (prefix != std::wstring::npos) entryAddress.erase(0, prefix + 3);
        if (_wcsicmp(entryAddress.c_str(), address.c_str()) != 0) continue;
        const size_t start = ProtocolLength(entry.substr(0, at));
        std::wstring login = entry.substr(start, at - start);
        const size_t scheme = login.find(L"://");
        if (scheme != std::wstring::npos) login.erase(0, scheme + 3);
        return login;
    }
    return std::wstring();
}

std::wstring ProxyTextWithoutLogin(const std::wstring& proxyText) {
    const std::vector<std::wstring> entries = ProxyEntries(proxyText);
    // Whatever a ";" in a login may still have split off: every entry before the last login that
    // holds no "@" of its own is hidden whole.
    size_t lastLogin = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].find(L'@') != std::wstring::npos) lastLogin = i;
    std::wstring shown;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) shown += L';';
        if (entries[i].find(L'@') != std::wstring::npos)
            shown += ReplaceProxyLogins(entries[i], L"***@");
        else
            shown += lastLogin < entries.size() && i < lastLogin ? L"***" : entries[i];
    }
    return shown;
}

int GetProxyFromRepository(const wchar_t* url, ProxyEndpoint& endpoint, int& useProxy) {
    useProxy = 1;
    std::wstring serverList, bypassList;
    if (!ReadProxyListsFromRepository(serverList, bypassList)) return 0;
    if (url && !bypassList.empty() && IsUrlBypassed(bypassList, url)) {
        useProxy = 0;
        return 1;
    }
    std::wstring host;
    int port = 0;
    if (!ParseProxyForUrl(serverList, url, host, port)) return 0;
    FillEndpoint(endpoint, host, port);
    COMMON_LOG(LOG_TRACE, "GETPROXY:get proxy (%S:%d) from repos %S for %S", ProxyTextWithoutLogin(host).c_str(),
               port, ProxyTextWithoutLogin(serverList).c_str(), url ? url : L"");
    return 1;
}

int GetIEStaticProxy(const wchar_t* url, ProxyEndpoint& endpoint, int& useProxy) {
    useProxy = 1;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            COMMON_LOG(LOG_ERROR, "GETPROXY:No Internet Explorer proxy settings can be found.");
        else
            COMMON_LOG(LOG_ERROR, "GETPROXY:WinHttpGetIEProxyConfigForCurrentUser failed! err=(%lu)", error);
        return 0;
    }
    UniqueGlobalString autoConfigUrl(config.lpszAutoConfigUrl);
    UniqueGlobalString proxyOwned(config.lpszProxy);
    UniqueGlobalString bypassOwned(config.lpszProxyBypass);
    autoConfigUrl.reset();
    const std::wstring proxy = TakeGlobalString(proxyOwned);
    const std::wstring bypass = TakeGlobalString(bypassOwned);

    if (url && !bypass.empty() && IsUrlBypassed(bypass, url)) {
        useProxy = 0;
        return 1;
    }
    if (!proxy.empty()) {
        std::wstring host;
        int port = 0;
        (void)ParseProxyForUrl(proxy, url, host, port);
        FillEndpoint(endpoint, host, port);
        COMMON_LOG(LOG_TRACE, "GETPROXY:static proxy (%S:%d) from %S", ProxyTextWithoutLogin(host).c_str(), port,
                   ProxyTextWithoutLogin(proxy).c_str());
        return 1;
    }
    COMMON_LOG(LOG_NOTICE, "GETPROXY:No usable static proxy.");
    return 0;
}

int GetIEAutoProxySettings(std::wstring& autoConfigUrl, BOOL& autoDetect) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        COMMON_LOG(LOG_WARNING, "GETPROXY:failed %lu getting IE auto-proxy setting", ::GetLastError());
        return 0;
    }
    UniqueGlobalString proxy(config.lpszProxy);
    UniqueGlobalString bypass(config.lpszProxyBypass);
    UniqueGlobalString url(config.lpszAutoConfigUrl);
    proxy.reset();
    bypass.reset();
    autoConfigUrl = TakeGlobalString(url);
    autoDetect = config.fAutoDetect;
    return 1;
}

void BuildAutoProxyOptions(const std::wstring& autoConfigUrl, BOOL autoDetect,
                           WINHTTP_AUTOPROXY_OPTIONS& options) {
    options = WINHTTP_AUTOPROXY_OPTIONS{};
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!autoConfigUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = autoConfigUrl.c_str();
    }
    options.fAutoLogonIfChallenged = FALSE;
}

int GetAutoProxy(const std::wstring& url, ProxyEndpoint& endpoint, int& useProxy) {
    useProxy = 1;
    std::wstring autoConfigUrl;
    BOOL autoDetect = FALSE;
    if (!GetIEAutoProxySettings(autoConfigUrl, autoDetect)) return 0;
    if (!autoDetect && autoConfigUrl.empty()) {
        COMMON_LOG(LOG_NOTICE, "GETPROXY:Auto-proxy not configured by user");
        return 0;
    }

    UniqueWinHttpHandle session(::WinHttpOpen(kAutoProxyUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        COMMON_LOG(LOG_ERROR, "GETPROXY:WinHttpOpen failed err=(%lu).", ::GetLastError());
        return 0;
    }

    std::wstring urlCopy = url;
    if (urlCopy.find(L"://") == std::wstring::npos) urlCopy.insert(0, L"http://");

    WINHTTP_AUTOPROXY_OPTIONS options;
    BuildAutoProxyOptions(autoConfigUrl, autoDetect, options);
    WINHTTP_PROXY_INFO info = {};
    if (!::WinHttpGetProxyForUrl(session.get(), urlCopy.c_str(), &options, &info)) {
        COMMON_LOG(LOG_ERROR, "GETPROXY:WinHttpGetProxyForUrl failed err=(%lu).", ::GetLastError());
        return 0;
    }
    UniqueGlobalString bypassOwned(info.lpszProxyBypass);
    UniqueGlobalString proxyOwned(info.lpszProxy);
    const std::wstring bypass = TakeGlobalString(bypassOwned);
    const std::wstring proxy = TakeGlobalString(proxyOwned);

    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
        COMMON_LOG(LOG_NOTICE, "GETPROXY:AutoProxy returns direct access");
        useProxy = 0;
        return 1;
    }
    if (!bypass.empty() && IsUrlBypassed(bypass, urlCopy)) {
        useProxy = 0;
        return 1;
    }
    if (!proxy.empty()) {
        std::wstring host;
        int port = 0;
        (void)ParseProxyForUrl(proxy, urlCopy.c_str(), host, port);
        FillEndpoint(endpoint, host, port);
        COMMON_LOG(LOG_TRACE, "GETPROXY:get proxy server (%S:%d) parsed from %S for URL:%S",
                   ProxyTextWithoutLogin(host).c_str(), port, ProxyTextWithoutLogin(proxy).c_str(), urlCopy.c_str());
        return 1;
    }
    COMMON_LOG(LOG_NOTICE, "GETPROXY:AutoProxy returns empty list.");
    return 0;
}

int GetProxy(const wchar_t* url, ProxyEndpoint& endpoint) {
    try {
        int useProxy = 0;
        if (GetProxyFromRepository(url, endpoint, useProxy)) return useProxy;
        if (GetIEStaticProxy(url, endpoint, useProxy)) return useProxy;
        if (url && GetAutoProxy(url, endpoint, useProxy)) return useProxy;
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int SetProxyToRepository(const wchar_t* folder, const std::wstring& serverList, const std::wstring& bypassList) {
    try {
        MaskedKeyValueRepository repository;
        const std::wstring path = folder ? std::wstring(folder) + L"\\" + kRepositoryFile : kRepositoryFile;
        if (!repository.Load(path))
            COMMON_LOG(LOG_NOTICE, "SETPROXY: no repository found at %S", path.c_str());
        if (!repository.SetValue(kProxyServerKey, serverList, 0) ||
            !repository.SetValue(kProxyBypassKey, bypassList, 0)) {
            COMMON_LOG(LOG_ERROR, "SETPROXY:cannot set proxy in repository");
            return 0;
        }
        if (!repository.Save(path)) {
            COMMON_LOG(LOG_ERROR, "SETPROXY:failed %lu save to repository %S", ::GetLastError(), path.c_str());
            return 0;
        }
        return 1;
    } catch (const std::exception&) {
        COMMON_LOG(LOG_ERROR, "SETPROXY:cannot set proxy in repository");
        return 0;
    }
}

int ReadProxyListsFromRepository(std::wstring& serverList, std::wstring& bypassList) {
    try {
        MaskedKeyValueRepository repository;
        if (!repository.Load(kRepositoryFile)) {
            COMMON_LOG(LOG_NOTICE, "GetProxy:repository %S not found", kRepositoryFile);
            return 0;
        }
        std::wstring server, bypass;
        if (!repository.GetValue(kProxyServerKey, server) || !repository.GetValue(kProxyBypassKey, bypass)) {
            COMMON_LOG(LOG_ERROR, "GetProxy:cannot get proxy in repository");
            return 0;
        }
        serverList = server;
        bypassList = bypass;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
