#include "report/FtpUpload.h"

#include <windows.h>
#include <wininet.h>

#include <cstdio>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "proxy/GetProxy.h"
#include "report/FtpDirectory.h"
#include "report/FtpResponse.h"
#include "run/ResultCode.h"

namespace {

// WinINet handles live here only: HINTERNET means a WinHTTP handle in the proxy code.
struct InternetHandleTraits {
    using type = HINTERNET;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::InternetCloseHandle(h); }
};
using UniqueInternetHandle = UniqueHandle<InternetHandleTraits>;

constexpr const char kFtpUpload[] = "WrapperAPP::FtpUpload()";
constexpr const wchar_t kAgent[] = L"TidewellWrap";

// Handles made from the session inherit its time-outs. A value the system refuses leaves
// its default in place: the upload still runs.
void SetTimeouts(HINTERNET internet) {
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
        DWORD value = t.value;
        if (!::InternetSetOptionW(internet, t.option, &value, sizeof(value)))
            APP_LOG(LOG_WARNING, "%s %s time-out of %lu ms refused %lu", kFtpUpload, t.name, value,
                    ::GetLastError());
    }
}

// The server's own words after a failed step say more than WinINet's number; after a
// time-out they show how far the server got before it fell silent.
void LogServerAnswer() {
    std::wstring answer;
    if (GetFtpLastResponse(answer) >= 0)
        APP_LOG(LOG_ERROR, "%s Server's last answer: %S", kFtpUpload, answer.c_str());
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

std::wstring FtpRemoteFile(const std::wstring& remotePath, const std::wstring& deliveryName) {
    if (remotePath.empty() || remotePath.back() == L'/') return remotePath + deliveryName;
    return remotePath + L"/" + deliveryName;
}

uint32_t FtpUpload(const WrapperConfig& app, const std::wstring& localArchive,
                   const std::wstring& deliveryName) {
    const std::wstring& server = app.GetFtpIP();
    const int port = app.GetFtpPort();
    const std::string serverText = WideToAnsi(server);
    uint32_t result = RESULT_SUCCESS;

    std::printf("Sending files via FTP...\n\n");
    APP_LOG(LOG_TRACE, "%s Report result to ftp://%S:%d", kFtpUpload, server.c_str(), port);

    ProxyEndpoint endpoint;
    const std::wstring proxyUrl = FtpProxyUrl(server);
    (void)GetProxy(proxyUrl.c_str(), endpoint);
    const std::wstring proxy = FtpProxyText(endpoint);
    if (proxy.empty())
        APP_LOG(LOG_TRACE, "%s No proxy for %S: direct connection", kFtpUpload, proxyUrl.c_str());
    else
        APP_LOG(LOG_TRACE, "%s Proxy for %S: %S", kFtpUpload, proxyUrl.c_str(), proxy.c_str());

    UniqueInternetHandle internet(proxy.empty()
        ? ::InternetOpenW(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE)
        : ::InternetOpenW(kAgent, INTERNET_OPEN_TYPE_PROXY, proxy.c_str(), nullptr,
                          INTERNET_FLAG_NO_CACHE_WRITE));
    if (!internet) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s InternetOpen failed %lu", kFtpUpload, error);
        std::printf("FTP upload failed: no Internet session (error %lu).\n\n", error);
        MergeResult(result, RESULT_FTP_FAILED);
        return result;
    }
    SetTimeouts(internet.get());

    UniqueInternetHandle connection(::InternetConnectW(
        internet.get(), server.c_str(), static_cast<INTERNET_PORT>(port), app.GetFtpUsername().c_str(),
        app.GetFtpPassword().c_str(), INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE | INTERNET_FLAG_EXISTING_CONNECT,
        0));
    if (!connection) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s InternetConnect failed %lu", kFtpUpload, error);
        LogServerAnswer();
        std::printf("FTP upload failed: cannot connect or log on to %s:%d (error %lu).\n\n",
                    serverText.c_str(), port, error);
        MergeResult(result, RESULT_FTP_FAILED);
        return result;
    }

    APP_LOG(LOG_TRACE, "%s Uploading %S to %S", kFtpUpload, localArchive.c_str(), deliveryName.c_str());
    const std::wstring& remotePath = app.GetFtpRemotePath();
    if (!FtpCreateDirectoryRecursive(remotePath, connection.get())) {
        std::printf("FTP: cannot create the remote folder %s; uploading anyway.\n\n",
                    WideToAnsi(remotePath).c_str());
        MergeResult(result, RESULT_FTP_FAILED);
    }

    const std::wstring remoteFile = FtpRemoteFile(remotePath, deliveryName);
    if (!::FtpPutFileW(connection.get(), localArchive.c_str(), remoteFile.c_str(),
                       FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RESYNCHRONIZE, 0)) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s FtpPutFile %S failed %lu", kFtpUpload, remoteFile.c_str(), error);
        if (error == ERROR_INTERNET_EXTENDED_ERROR) LogServerAnswer();
        std::printf("FTP upload failed: %s to %s:%d (error %lu).\n\n", WideToAnsi(remoteFile).c_str(),
                    serverText.c_str(), port, error);
        MergeResult(result, RESULT_FTP_FAILED);
    } else {
        APP_LOG(LOG_TRACE, "%s FtpPutFile %S done", kFtpUpload, remoteFile.c_str());
        const std::string path = WideToAnsi(remoteFile);
        std::printf("Uploaded the result to ftp://%s:%d/%s\n\n", serverText.c_str(), port,
                    path.c_str() + (path.compare(0, 1, "/") == 0 ? 1 : 0));
    }

    // The connection closes before the session.
    connection.reset();
    internet.reset();
    return result;
}
