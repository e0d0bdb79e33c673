#pragma once
// Uploading the result archive to the configured FTP server: under a temporary name that is
// renamed once the whole file is there, with retries after transient failures (UploadRetry.h).
#include <windows.h>

#include <cstdint>
#include <string>

#include "delivery/FtpSession.h"

class WrapperConfig;

// The upload's name on the server until it is complete.
inline constexpr const wchar_t* kFtpPartSuffix = L".part";

// The remote file: the remote folder, a "/" unless it is empty or already ends in one, and
// the delivery name.
std::wstring FtpRemoteFile(const std::wstring& remotePath, const std::wstring& deliveryName);

FtpTarget FtpTargetOf(const WrapperConfig& app);

// Uploads localArchive as deliveryName into the configured remote folder (created first).
// Returns 0, or 0x80020000 when it failed. The password never reaches the log or console.
[[nodiscard]] uint32_t FtpUpload(const WrapperConfig& app, const std::wstring& localArchive,
                                 const std::wstring& deliveryName);
