#pragma once
// Uploading the result to the configured HTTPS folder: one PUT of the file, streamed whatever
// its size, to a server that proved itself in the handshake; retried after transient failures
// (UploadRetry.h).
#include <cstdint>
#include <string>

#include "delivery/HttpsSession.h"

class WrapperConfig;

HttpsTarget HttpsTargetOf(const WrapperConfig& app);

// 0 for success, else 0x80090000 ORed with the failure's code (HttpsOutcome.h).
uint32_t HttpsResultCode(const HttpsOutcome& outcome);

// Uploads localFile as remoteName into the configured folder. Returns 0 or 0x8009xxxx. The
// password, the token and the proxy's login never reach the log or console.
[[nodiscard]] uint32_t HttpsUpload(const WrapperConfig& app, const std::wstring& localFile,
                                   const std::wstring& remoteName);
