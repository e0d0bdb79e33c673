#include "payload/SfxPayload.h"

#include <windows.h>

#include <cstdio>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/Extract7z.h"
#include "payload/SfxMarker.h"
#include "run/WorkFolder.h"

bool PrepareComponents(const OwnImage& self, PayloadFailure* failure) {
    std::printf("Preparing components...\n\n");
    if (!dropSfxPayload(self, WorkFolder::kPayload, failure)) return false;
    // On failure the copy stays for inspection.
    if (!unzipSfxPayload(failure)) return false;
    ::DeleteFileW(WorkFolder::kPayload);
    return true;
}

bool dropSfxPayload(const OwnImage& self, const wchar_t* targetPath, PayloadFailure* failure) {
    if (!targetPath) return false;
    PayloadFailure ignored;
    if (!failure) failure = &ignored;
    APP_LOG(LOG_ENTER, "Drop payload archive");

    const wchar_t* selfPath = self.Path().c_str();
    auto fail = [&](PayloadProblem problem, DWORD error, const std::wstring& subject) {
        *failure = MakePayloadFailure(problem, error, subject);
        return false;
    };

    if (!self.IsOpen()) {
        APP_LOG(LOG_ERROR, "Can't open sfx %S (%lu)", selfPath, self.OpenError());
        return fail(PayloadProblem::OwnFileUnreadable, self.OpenError(), self.Path());
    }
    UniqueFile target(::CreateFileW(targetPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "can't create archive file %S (%lu)", targetPath, error);
        return fail(PayloadProblem::CannotWrite, error, targetPath);
    }

    LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(self.Handle(), start, nullptr, FILE_BEGIN)) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "read self-extract file failed, err=%lu", error);
        return fail(PayloadProblem::OwnFileUnreadable, error, self.Path());
    }
    // Bytes in or behind a certificate table are covered by no signature: never read.
    const SfxMarkerScanner::ReadFn read = ReadAtMost(
        [&](uint8_t* dst, DWORD size, DWORD& got) {
            return ::ReadFile(self.Handle(), dst, size, &got, nullptr) != FALSE;
        },
        self.PayloadEnd());
    if (self.Certificates())
        APP_LOG(LOG_TRACE, "Drop payload archive: the certificate table at %llu ends the payload",
                static_cast<unsigned long long>(self.Certificates()->offset));

    SfxMarkerScanner scanner;
    const MarkerScanResult scan = scanner.Scan(read);
    if (scan == MarkerScanResult::ReadFailed) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "read self-extract file failed, err=%lu", error);
        return fail(PayloadProblem::OwnFileUnreadable, error, self.Path());
    }
    if (scan == MarkerScanResult::NotFound) {
        APP_LOG(LOG_ERROR, "Cannot find sfx signature");
        return fail(PayloadProblem::NotFound, 0, self.Path());
    }

    auto write = [&](const void* data, DWORD size) {
        if (WriteFully(target.get(), data, size)) return true;
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "can't write archive file %S (%lu)", targetPath, error);
        return fail(PayloadProblem::CannotWrite, error, targetPath);
    };
    if (!write(scanner.Tail(), static_cast<DWORD>(scanner.TailSize()))) return false;
    uint8_t buffer[SfxMarker::kBufferSize];
    DWORD got = 0;
    while (read(buffer, sizeof(buffer), got) && got > 0)
        if (!write(buffer, got)) return false;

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
