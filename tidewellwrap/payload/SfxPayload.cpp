#include "payload/SfxPayload.h"

#include <windows.h>

#include <cstdio>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/Extract7z.h"
#include "payload/SfxMarker.h"
#include "run/WorkFolder.h"

namespace {
constexpr DWORD kModulePathChars = 4096;
}  // namespace

bool PrepareComponents(PayloadFailure* failure) {
    std::printf("Preparing components...\n\n");
    if (!dropSfxPayload(WorkFolder::kPayload, failure)) return false;
    // On failure the copy stays for inspection.
    if (!unzipSfxPayload(failure)) return false;
    ::DeleteFileW(WorkFolder::kPayload);
    return true;
}

bool dropSfxPayload(const wchar_t* targetPath, PayloadFailure* failure) {
    if (!targetPath) return false;
    PayloadFailure ignored;
    if (!failure) failure = &ignored;
    APP_LOG(LOG_ENTER, "Drop payload archive");

    wchar_t selfPath[kModulePathChars] = {};
    ::GetModuleFileNameW(nullptr, selfPath, kModulePathChars);
    auto fail = [&](PayloadProblem problem, DWORD error, const std::wstring& subject) {
        *failure = MakePayloadFailure(problem, error, subject);
        return false;
    };

    UniqueFile self(::CreateFileW(selfPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!self) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "Can't open sfx %S (%lu)", selfPath, error);
        return fail(PayloadProblem::OwnFileUnreadable, error, selfPath);
    }
    UniqueFile target(::CreateFileW(targetPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "can't create archive file %S (%lu)", targetPath, error);
        return fail(PayloadProblem::CannotWrite, error, targetPath);
    }

    SfxMarkerScanner scanner;
    const MarkerScanResult scan = scanner.Scan([&](uint8_t* dst, DWORD size, DWORD& read) {
        return ::ReadFile(self.get(), dst, size, &read, nullptr) != FALSE;
    });
    if (scan == MarkerScanResult::ReadFailed) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "read self-extract file failed, err=%lu", error);
        return fail(PayloadProblem::OwnFileUnreadable, error, selfPath);
    }
    if (scan == MarkerScanResult::NotFound) {
        APP_LOG(LOG_ERROR, "Cannot find sfx signature");
        return fail(PayloadProblem::NotFound, 0, selfPath);
    }

    auto write = [&](const void* data, DWORD size) {
        if (WriteFully(target.get(), data, size)) return true;
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "can't write archive file %S (%lu)", targetPath, error);
        return fail(PayloadProblem::CannotWrite, error, targetPath);
    };
    if (!write(scanner.Tail(), static_cast<DWORD>(scanner.TailSize()))) return false;
    uint8_t buffer[SfxMarker::kBufferSize];
    DWORD read = 0;
    while (::ReadFile(self.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        if (!write(buffer, read)) return false;

    self.reset();
    target.reset();
    APP_LOG(LOG_LEAVE, "Drop payload archive");
    return true;
}

bool unzipSfxPayload(PayloadFailure* failure) {
    APP_LOG(LOG_ENTER, "unzipSfxPayload");
    const int r = Extract7z(WorkFolder::kPayload, WorkFolder::kRoot, failure);
    if (r != 0) {
        // The arrow between source and destination is code page 950's right arrow.
        APP_LOG(LOG_ERROR, "%s Extract7z(%S \xA1\xF7 %S) Error=%d", "unzipSfxPayload",
                WorkFolder::kPayload, WorkFolder::kRoot, r);
    }
    APP_LOG(LOG_LEAVE, "unzipSfxPayload");
    return r == 0;
}
