#pragma once
// Uploading the result archive to the configured FTP server: under a temporary name that is
// renamed once the whole file is there, with retries after transient failures.
#include <windows.h>

#include <cstdint>
#include <string>

#include "report/FtpSession.h"

class WrapperConfig;

// Up to two more attempts after a transient failure, 10 s apart, none starting later than
// 120 s after the first one began.
inline constexpr int kFtpAttempts = 3;
inline constexpr DWORD kFtpRetryPauseMs = 10000;
inline constexpr ULONGLONG kFtpRetryWindowMs = 120000;

// The upload's name on the server until it is complete.
inline constexpr const wchar_t* kFtpPartSuffix = L".part";

// The remote file: the remote folder, a "/" unless it is empty or already ends in one, and
// the delivery name.
std::wstring FtpRemoteFile(const std::wstring& remotePath, const std::wstring& deliveryName);

// A failure that another attempt may get past: the connection could not be made, timed out,
// or was reset or aborted. A refused login or a refused upload is never one.
bool IsTransientFtpError(DWORD error);

// Whether attempt number attemptsMade + 1 may start after a failure with error, when the
// first attempt began msSinceFirst milliseconds ago and the pause is still to come.
bool ShouldRetryFtp(DWORD error, int attemptsMade, ULONGLONG msSinceFirst);

FtpTarget FtpTargetOf(const WrapperConfig& app);

// Uploads localArchive as deliveryName into the configured remote folder (created first).
// Returns 0, or 0x80020000 when it failed. The password never reaches the log or console.
[[nodiscard]] uint32_t FtpUpload(const WrapperConfig& app, const std::wstring& localArchive,
                                 const std::wstring& deliveryName);
