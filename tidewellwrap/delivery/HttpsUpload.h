#pragma once
// Uploading the result to the configured HTTPS folder: one PUT of the file, streamed, after the
// server proved itself without credentials; retried after transient failures (UploadRetry.h).
#include <windows.h>

#include <cstdint>
#include <string>

#include "delivery/HttpsSession.h"

class WrapperConfig;

HttpsTarget HttpsTargetOf(const WrapperConfig& app);

// 200, 201 and 204 mean the file is there.
bool IsHttpsSuccess(DWORD status);

// Whether another attempt may get past the outcome: a transport failure of the transient kind
// or a 5xx answer. A 4xx answer or a certificate that does not match is final.
bool IsTransientHttpsOutcome(const HttpsOutcome& outcome);

// 0 for success, else 0x80090000 ORed with the HTTP status of the answer or the low 16 bits
// of WinINet's error.
uint32_t HttpsResultCode(const HttpsOutcome& outcome);

// The console line of a failed upload (without the trailing line breaks): "HTTPS upload
// failed: <words> (HTTP 401)." or "(error N).".
std::string HttpsFailureLine(const HttpsOutcome& outcome, const std::wstring& remoteUrl);

// Uploads localFile as remoteName into the configured folder. Returns 0 or 0x8009xxxx. The
// password and token never reach the log or console.
[[nodiscard]] uint32_t HttpsUpload(const WrapperConfig& app, const std::wstring& localFile,
                                   const std::wstring& remoteName);
