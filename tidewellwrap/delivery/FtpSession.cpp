/*
 * Builds an FTP connection from two WinINet handles: a session that carries the proxy and
 * time-outs, and the logged-on connection made from it. OpenFtpConnection looks up the proxy for
 * the target's URL, opens the session through it or directly, then connects. The lookup's return
 * value is not consulted: an endpoint without a host simply means a direct connection. The caller
 * owns both handles and must keep the session open for as long as it uses the connection.
 */
#include "delivery/FtpSession.h"

#include "delivery/FtpResponse.h"
#include "foundation/Log.h"
#include "proxy/GetProxy.h"

namespace {

constexpr const wchar_t kAgent[] = L"TidewellWrap";

// Handles made from the session inherit its time-outs. A value the system refuses leaves
// its default in place: the connection still works.
void SetTimeouts(HINTERNET internet, const char* who) {
    const struct {
        DWORD option;
        DWORD value;
        const char* name;
    } timeouts[] = {
        {INTERNET_OPTION_CONNECT_TIMEOUT, kFtpConnectTimeoutMs, "connect"},
        {INTERNET_OPTION_SEND_TIMEOUT, kFtpSendTimeoutMs, "send"},
        {INTERNET_OPTION_RECEIVE_TIMEOUT, kFtpReceiveTimeoutMs, "receive"},
        {INTERNET_OPTION_DATA_SEND_TIMEOUT, kFtpSendTimeoutMs, "data send"},
        {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kFtpReceiveTimeoutMs, "data receive"},
    };
    for (const auto& t : timeouts) {
        // InternetSetOptionW wants a pointer to non-const data, so the table's value is copied
        // first.
        DWORD value = t.value;
        if (!::InternetSetOptionW(internet, t.option, &value, sizeof(value)))
            APP_LOG(LOG_WARNING, "%s %s time-out of %lu ms refused %lu", who, t.name, value, ::GetLastError());
    }
}

}  // namespace

std::wstring FtpProxyUrl(const std::wstring& server) {
    if (server.find(L"://") != std::wstring::npos) return server;
    return L"ftp://" + server;
}

std::wstring FtpProxyText(const ProxyEndpoint& endpoint) {
    if (endpoint.m_wsHost.empty()) return std::wstring();
    return endpoint.m_wsHost + L":" + std::to_wstring(endpoint.m_nPort);
}

DWORD OpenInternetSession(const std::wstring& proxy, const char* who, UniqueInternetHandle& internet) {
    internet.reset(proxy.empty()
        ? ::InternetOpenW(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE)
        : ::InternetOpenW(kAgent, INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), nullptr, INTERNET_FLAG_NO_CACHE_WRITE));
    if (!internet) {
        // Read before logging, because a later system call may overwrite the thread's last error.
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s InternetOpen failed %lu", who, error);
        return error;
    }
    // Set before a connection is made from the session, so that the connection inherits them.
    SetTimeouts(internet.get(), who);
    return ERROR_SUCCESS;
}

std::wstring FtpTargetText(const FtpTarget& target) {
    return L"ftp://" + target.server + L":" + std::to_wstring(target.port);
}

void LogFtpServerAnswer(const char* who) {
    std::wstring answer;
    // An answer that cannot be read or does not start with a number gives -1 and is not logged.
    if (GetFtpLastResponse(answer) >= 0) APP_LOG(LOG_ERROR, "%s Server's last answer: %S", who, answer.c_str());
}

DWORD OpenFtpConnection(const FtpTarget& target, const char* who, UniqueInternetHandle& internet,
                        UniqueInternetHandle& connection) {
    ProxyEndpoint endpoint;
    const std::wstring proxyUrl = FtpProxyUrl(target.server);
    (void)GetProxy(proxyUrl.c_str(), endpoint);
    const std::wstring proxy = FtpProxyText(endpoint);
    if (proxy.empty())
        APP_LOG(LOG_TRACE, "%s No proxy for %S: direct connection", who, proxyUrl.c_str());
    else
        APP_LOG(LOG_TRACE, "%s Proxy for %S: %S", who, proxyUrl.c_str(), ProxyTextWithoutLogin(proxy).c_str());

    const DWORD opened = OpenInternetSession(proxy, who, internet);
    if (opened != ERROR_SUCCESS) return opened;

    // In passive mode the client opens the data connections as well, which works behind firewalls
    // and NAT that block incoming ones.
    connection.reset(::InternetConnectW(internet.get(), target.server.c_str(), static_cast<INTERNET_PORT>(target.port),
                                        target.username.c_str(), target.password.c_str(), INTERNET_SERVICE_FTP,
                                        INTERNET_FLAG_PASSIVE | INTERNET_FLAG_EXISTING_CONNECT, 0));
    if (!connection) {
        // FailedCallError never gives 0, so this failure cannot read as success. The session stays
        // in internet, which lets UploadOnce tell a failed logon from a missing session.
        const DWORD error = FailedCallError();
        APP_LOG(LOG_ERROR, "%s InternetConnect failed %lu", who, error);
        LogFtpServerAnswer(who);
        return error;
    }
    return ERROR_SUCCESS;
}
