#pragma once
// Extraction of a whole 7z archive below a folder, over the LZMA SDK's 7z decoder.
#include <string>

#include "payload/PayloadFailure.h"

// Results of Extract7z besides the LZMA SDK's own result codes (SZ_ERROR_* of 7zTypes.h).
constexpr int kExtract7zOk = 0;
constexpr int kExtract7zCannotOpen = 1;
constexpr int kExtract7zNoMemory = 2;
constexpr int kExtract7zOutputFailed = 11;
// An entry name that would leave the destination folder, that Windows would change (a trailing
// dot or space, a device, a stream), or two that Windows would open as one file; nothing is
// extracted.
constexpr int kExtract7zUnsafeName = 20;

// Extracts every entry of the archive below destination. All folders are created first; the
// files are then written on worker threads while their solid blocks are decoded, with the
// result (and its log line) that extracting in archive order would give. The entries' stored
// times are not applied.
// A failure also fills failure, when given, with what the console can tell about it.
[[nodiscard]] int Extract7z(const std::wstring& archivePath, const std::wstring& destination,
                            PayloadFailure* failure = nullptr);
