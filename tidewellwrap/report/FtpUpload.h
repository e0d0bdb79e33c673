#pragma once
// Uploading the result archive to the configured FTP server through WinINet.
#include <cstdint>
#include <string>

class WrapperConfig;
struct ProxyEndpoint;

// WinINet's own time-outs for the upload, in milliseconds. A server that accepts the
// connection and then stays silent must end the upload, not the run; a slow but living
// server answers a command, or takes a block of data, well within these.
inline constexpr unsigned long kFtpConnectTimeoutMs = 20000;
inline constexpr unsigned long kFtpSendTimeoutMs = 30000;
inline constexpr unsigned long kFtpReceiveTimeoutMs = 30000;

// The URL the proxy is looked up for: the server as configured, with "ftp://" in front
// unless it already names a scheme.
std::wstring FtpProxyUrl(const std::wstring& server);

// "host:port" of a chosen proxy; empty when the endpoint names no host (direct connection).
std::wstring FtpProxyText(const ProxyEndpoint& endpoint);

// The remote file: the remote folder, a "/" unless it is empty or already ends in one, and
// the delivery name.
std::wstring FtpRemoteFile(const std::wstring& remotePath, const std::wstring& deliveryName);

// Uploads localArchive as deliveryName into the configured remote folder (created first).
// Returns 0, or 0x80020000 when any step failed. The password never reaches the log.
[[nodiscard]] uint32_t FtpUpload(const WrapperConfig& app, const std::wstring& localArchive,
                                 const std::wstring& deliveryName);
