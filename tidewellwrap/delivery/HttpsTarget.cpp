/*
 * Turns configured text into the parts of a request. ParseHttpsUrl splits the folder URL,
 * HttpsRemotePath adds the file's name, and HttpsRequestUrl puts the pieces back together,
 * percent-encoding the path. ChooseHttpsProxy settles the proxy address first and then looks up a
 * login for exactly that address, so both steps must agree on its "host:port" form. The functions
 * keep no state between calls.
 */
#include "delivery/HttpsTarget.h"

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/Utf8.h"
#include "proxy/GetProxy.h"

namespace {

bool IsUrlPathByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // "?" and "#" are absent, so a file name holding one is encoded ("%3F", "%23") instead of
    // starting a query or fragment.
    return std::string("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string::npos;
}

bool IsBase64Sha256(const std::wstring& text) {
    // The length is tested first, which keeps the fixed indexes 42 and 43 below in range.
    if (text.size() != 44 || text[43] != L'=') return false;
    for (size_t i = 0; i < 43; ++i) {
        const wchar_t c = text[i];
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' || c == L'/'))
            return false;
    }
    // The last character before "=" carries 2 bits only: its low 2 must be zero.
    static const std::wstring kAlphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The first 42 characters hold 252 of the 256 bits, so the 43rd holds four more and two of
    // padding: "E" (4) passes, "F" (5) does not. The loop has already checked this character, so
    // find succeeds.
    return (kAlphabet.find(text[42]) & 3) == 0;
}

// "host:port" of a proxy; a setting without a port names port 80, as Windows reads it.
std::wstring ProxyAddress(const ProxyEndpoint& endpoint) {
    if (endpoint.m_wsHost.empty()) return std::wstring();
    // The port is written out even when it is the default; ProxyLoginFromRunList allows for that
    // when it looks for the entry.
    return endpoint.m_wsHost + L":" + std::to_wstring(endpoint.m_nPort > 0 ? endpoint.m_nPort : 80);
}

}  // namespace

// Builds into a local result and assigns parts at the very end, so a refused URL leaves the
// caller's value untouched.
bool ParseHttpsUrl(const std::wstring& url, HttpsUrl& parts) {
    const std::wstring scheme = L"https://";
    if (url.size() < scheme.size() || ToLower(url.substr(0, scheme.size())) != scheme) return false;
    const std::wstring rest = url.substr(scheme.size());
    const size_t slash = rest.find(L'/');
    const std::wstring authority = rest.substr(0, slash);
    std::wstring path = slash == std::wstring::npos ? L"/" : rest.substr(slash);
    if (authority.find(L'@') != std::wstring::npos || path.find_first_of(L"?#") != std::wstring::npos) return false;

    // In a bracketed IPv6 host the first colon belongs to the address, so the end is sought again
    // after "]". For "[::1]:8443" close is 4 and hostEnd 5, giving port "8443"; for "[::1]"
    // hostEnd becomes npos and port 443 stays.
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
        // Five digits at most keep std::stoi from overflowing; "99999" still converts and is
        // refused by the range test.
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
    // Works on UTF-8 bytes, not characters: "é" is C3 A9 and becomes "%C3%A9". The byte must be
    // unsigned, or c >> 4 would give a negative index for values above 7F.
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
    // With <= a trailing ";" is examined too: it leaves start equal to the size, the entry is
    // empty and the whole list is refused.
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
    // Logins are removed before parsing, because ChooseHttpsProxy logs the returned address as it
    // stands.
    if (!ParseProxyForUrl(ReplaceProxyLogins(runProxy, L""), url.c_str(), host, port) || host.empty())
        return std::wstring();
    return ProxyAddress(ProxyEndpoint{host, port});
}

bool ProxyLoginFromRunList(const std::wstring& runProxy, const std::wstring& address, std::wstring& username,
                           std::wstring& password) {
    std::wstring login = ProxyLoginFor(runProxy, address);
    // An entry written without a port is the same proxy on port 80.
    const std::wstring defaultPort = L":80";
    // ProxyAddress turned an entry "px" into "px:80", which may not match the list as written, so
    // the search is repeated with "px".
    if (login.empty() && address.size() > defaultPort.size() &&
        address.compare(address.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        login = ProxyLoginFor(runProxy, address.substr(0, address.size() - defaultPort.size()));
    if (login.empty()) return false;
    // Splits at the first colon, so a password may contain more: "bob:a:b" gives "bob" and "a:b".
    // Without a colon the password is empty.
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
        // GetProxy's return value is dropped; what counts is the endpoint's host, and an empty one
        // means a direct connection.
        ProxyEndpoint endpoint;
        (void)GetProxy(target.url.c_str(), endpoint);
        proxy.address = ProxyAddress(endpoint);
        if (proxy.address.empty())
            APP_LOG(LOG_TRACE, "%s No proxy for %S: direct connection", who, target.url.c_str());
        else
            APP_LOG(LOG_TRACE, "%s Proxy for %S: %S", who, target.url.c_str(),
                    ProxyTextWithoutLogin(proxy.address).c_str());
    }
    // Name and password are replaced together, so a password from the run's entry is not paired
    // with the configured user.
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
    // Three bytes become four characters: "a:b" gives "YTpi". Writing i + 2 < size() avoids the
    // unsigned wrap that size() - 2 would have on short input. The casts stop bytes above 7F from
    // being sign-extended over their neighbours.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        text += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // One or two bytes left over are padded to a full group: "M" gives "TQ==", "Ma" gives "TWE=".
    // Empty input matches neither branch and yields "".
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
    // A password without a user name is not sent: the empty result makes PerformHttpsRequest leave
    // the header out.
    if (target.username.empty()) return std::string();
    return "Authorization: Basic " + Base64(WideToUtf8(target.username + L":" + target.password));
}

