#include "payload/SfxPayload.h"

#include <windows.h>

#include <cstdio>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/Extract7z.h"
#include "payload/SfxMarker.h"
#include "run/WorkFolder.h"

namespace {
constexpr DWORD kModulePathChars = 4096;
}  // namespace

bool PrepareComponents() {
    std::printf("Preparing components...\n\n");
    if (!dropSfxPayload(WorkFolder::kPayload)) return false;
    // On failure the copy stays for inspection.
    if (!unzipSfxPayload()) return false;
    ::DeleteFileW(WorkFolder::kPayload);
    return true;
}

bool dropSfxPayload(const wchar_t* targetPath) {
    if (!targetPath) return false;
    APP_LOG(LOG_ENTER, "Drop payload archive");

    wchar_t selfPath[kModulePathChars] = {};
    ::GetModuleFileNameW(nullptr, selfPath, kModulePathChars);

    UniqueFile self(::CreateFileW(selfPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!self) {
        APP_LOG(LOG_ERROR, "Can't open sfx %S (%lu)", selfPath, ::GetLastError());
        return false;
    }
    UniqueFile target(::CreateFileW(targetPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) {
        APP_LOG(LOG_ERROR, "can't create archive file %S (%lu)", targetPath, ::GetLastError());
        return false;
    }

    SfxMarkerScanner scanner;
    const MarkerScanResult scan = scanner.Scan([&](uint8_t* dst, DWORD size, DWORD& read) {
        return ::ReadFile(self.get(), dst, size, &read, nullptr) != FALSE;
    });
    if (scan == MarkerScanResult::ReadFailed) {
        APP_LOG(LOG_ERROR, "read self-extract file failed, err=%lu", ::GetLastError());
        return false;
    }
    if (scan == MarkerScanResult::NotFound) {
        APP_LOG(LOG_ERROR, "Cannot find sfx signature");
        return false;
    }

    // Write results are not checked here: a damaged copy fails its CRC checks at extraction.
    DWORD written = 0;
    ::WriteFile(target.get(), scanner.Tail(), static_cast<DWORD>(scanner.TailSize()), &written, nullptr);
    uint8_t buffer[SfxMarker::kBufferSize];
    DWORD read = 0;
    while (::ReadFile(self.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        ::WriteFile(target.get(), buffer, read, &written, nullptr);

    self.reset();
    target.reset();
    APP_LOG(LOG_LEAVE, "Drop payload archive");
    return true;
}

bool unzipSfxPayload() {
    APP_LOG(LOG_ENTER, "unzipSfxPayload");
    const int r = Extract7z(WorkFolder::kPayload, WorkFolder::kRoot);
    if (r != 0) {
        // The arrow between source and destination is code page 950's right arrow.
        APP_LOG(LOG_ERROR, "%s Extract7z(%S \xA1\xF7 %S) Error=%d", "unzipSfxPayload",
                WorkFolder::kPayload, WorkFolder::kRoot, r);
    }
    APP_LOG(LOG_LEAVE, "unzipSfxPayload");
    return r == 0;
}
