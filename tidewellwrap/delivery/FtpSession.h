#pragma once
// Opening a logged-on FTP connection to the configured server through WinINet, with the
// proxy found for it and the session's time-outs: shared by the upload and the early check.
// The WinINet session itself (handle owner, time-outs) serves the HTTPS way too.
#include <windows.h>
#include <wininet.h>

#include <string>

#include "foundation/UniqueHandle.h"

struct ProxyEndpoint;

// WinINet handles live here only: HINTERNET means a WinHTTP handle in the proxy code.
struct InternetHandleTraits {
    using type = HINTERNET;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::InternetCloseHandle(h); }
};
using UniqueInternetHandle = UniqueHandle<InternetHandleTraits>;

// WinINet's own time-outs, in milliseconds, for FTP and HTTPS alike. A server that accepts the connection and then
// stays silent must end the upload, not the run; a slow but living server answers a command,
// or takes a block of data, well within these.
inline constexpr unsigned long kFtpConnectTimeoutMs = 20000;
inline constexpr unsigned long kFtpSendTimeoutMs = 30000;
inline constexpr unsigned long kFtpReceiveTimeoutMs = 30000;

// What a connection needs, copied out of the configuration (the early check runs on a thread
// of its own). The password only ever goes to InternetConnect.
struct FtpTarget {
    std::wstring server;
    int port = 0;
    std::wstring username;
    std::wstring password;
};

// The URL the proxy is looked up for: the server as configured, with "ftp://" in front
// unless it already names a scheme.
std::wstring FtpProxyUrl(const std::wstring& server);

// "host:port" of a chosen proxy; empty when the endpoint names no host (direct connection).
std::wstring FtpProxyText(const ProxyEndpoint& endpoint);

// A WinINet session through proxy ("host:port"; empty: direct) with the time-outs above, which
// every handle made from it inherits. Returns 0, or the system error, logged with who's name.
[[nodiscard]] DWORD OpenInternetSession(const std::wstring& proxy, const char* who, UniqueInternetHandle& internet);

// "ftp://host:port", as the console names the target.
std::wstring FtpTargetText(const FtpTarget& target);

// The session (its handle in internet) and the logged-on connection (in connection). Returns
// 0, or the system error of the step that failed, logged with who's name and the server's
// last answer.
[[nodiscard]] DWORD OpenFtpConnection(const FtpTarget& target, const char* who, UniqueInternetHandle& internet,
                                      UniqueInternetHandle& connection);

// The server's last answer, logged after a failed step: it says more than WinINet's number,
// and after a time-out it shows how far the server got before it fell silent.
void LogFtpServerAnswer(const char* who);
