/*
 * Uploads one archive to the configured folder and turns the end of it into the program's result
 * code. The target, URL and proxy are settled once; each attempt then opens the file anew and
 * streams it through PerformHttpsRequest, which pulls the bytes by way of FileBody's callbacks.
 * The attempts write to one shared outcome, and the last of them decides the console message and
 * the result.
 */
#include "delivery/HttpsUpload.h"

#include <windows.h>

#include <cstdio>

#include "config/WrapperConfig.h"
#include "delivery/UploadRetry.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "run/ResultCode.h"

namespace {

constexpr const char kHttpsUpload[] = "WrapperAPP::HttpsUpload()";
constexpr ULONGLONG kProgressEveryMs = 10000;

// The archive as a request body, read straight from the file.
class FileBody {
public:
    // Failure is reported through IsOpen, not an exception. Sharing for reading alone keeps others
    // from opening the file for writing meanwhile, so the size taken here stays true for the
    // announced body length.
    explicit FileBody(const std::wstring& path)
        : m_file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr)) {
        LARGE_INTEGER size{};
        if (!m_file || !::GetFileSizeEx(m_file.get(), &size)) {
            // Saved before logging, which could overwrite the thread's last error.
            m_error = ::GetLastError();
            APP_LOG(LOG_ERROR, "%s Cannot open %S %lu", kHttpsUpload, path.c_str(), m_error);
            return;
        }
        m_body.size = static_cast<uint64_t>(size.QuadPart);
        m_body.read = [this](char* buffer, size_t capacity, size_t& given) { return Read(buffer, capacity, given); };
        m_body.rewind = [this] { return Rewind(); };
    }
    FileBody(FileBody&&) = delete;  // the body's functions hold this object's address
    bool IsOpen() const { return m_error == ERROR_SUCCESS; }
    const HttpsBody& Body() const { return m_body; }

private:
    bool Read(char* buffer, size_t capacity, size_t& given) {
        DWORD got = 0;
        // Capped at 1 MiB so that a size_t fits a DWORD; a shorter read is fine, as the rest is
        // asked for next time.
        const DWORD want = capacity > 0x100000 ? 0x100000 : static_cast<DWORD>(capacity);
        if (!::ReadFile(m_file.get(), buffer, want, &got, nullptr)) {
            APP_LOG(LOG_ERROR, "%s ReadFile failed %lu", kHttpsUpload, ::GetLastError());
            return false;
        }
        // At the end of the file ReadFile succeeds with 0 bytes, which libcurl takes as the end of
        // the body.
        given = got;
        return true;
    }
    // Needed when libcurl has to send the body again, for example after an authentication
    // challenge.
    bool Rewind() {
        LARGE_INTEGER start{};
        return ::SetFilePointerEx(m_file.get(), start, nullptr, FILE_BEGIN) != FALSE;
    }

    UniqueFile m_file;
    // Doubles as the open flag: a failed size query counts as not open even though the handle is
    // valid.
    DWORD m_error = ERROR_SUCCESS;
    HttpsBody m_body;
};

HttpsOutcome UploadOnce(const HttpsTarget& target, const HttpsUrl& parts, const HttpsProxy& proxy,
                        const std::wstring& remotePath, const std::wstring& localFile) {
    FileBody file(localFile);
    if (!file.IsOpen()) {
        HttpsOutcome outcome;
        outcome.localFailure = kHttpsInternalFailure;
        return outcome;
    }
    HttpsRequest put;
    put.verb = "PUT";
    put.path = remotePath;
    put.withCredentials = true;
    // The request holds a pointer to the body and the progress callback a reference to lastLine;
    // both locals outlive the call, which returns after the transfer has ended.
    put.body = &file.Body();
    ULONGLONG lastLine = ::GetTickCount64();
    put.progress = [&lastLine](uint64_t sent, uint64_t total) {
        const ULONGLONG now = ::GetTickCount64();
        // Counting starts with the attempt, so an upload done within ten seconds prints no
        // progress line, and the final byte prints none either.
        if (now - lastLine < kProgressEveryMs || sent >= total) return;
        lastLine = now;
        std::printf("%s\n", UploadProgressLine(sent, total).c_str());
    };
    const HttpsOutcome outcome = PerformHttpsRequest(target, parts, proxy, put, kHttpsUpload);
    if (HttpsFailureCode(outcome) == 0)
        APP_LOG(LOG_TRACE, "%s PUT %S: HTTP %ld (%llu bytes)", kHttpsUpload, remotePath.c_str(), outcome.status,
                static_cast<unsigned long long>(file.Body().size));
    return outcome;
}

}  // namespace

HttpsTarget HttpsTargetOf(const WrapperConfig& app) {
    HttpsTarget target;
    target.url = app.GetHttpsUrl();
    target.username = app.GetHttpsUsername();
    target.password = app.GetHttpsPassword();
    target.token = app.GetHttpsToken();
    target.pin = app.GetHttpsServerPin();
    target.runProxy = app.GetClientEnvironmentProxy();
    target.proxyUsername = app.GetHttpsProxyUsername();
    target.proxyPassword = app.GetHttpsProxyPassword();
    return target;
}

uint32_t HttpsResultCode(const HttpsOutcome& outcome) {
    const uint16_t code = HttpsFailureCode(outcome);
    // The 16-bit failure code is merged into the low bits, so RESULT_HTTPS_FAILED must leave those
    // clear for the code to stay readable.
    return code == 0 ? RESULT_SUCCESS : (RESULT_HTTPS_FAILED | code);
}

uint32_t HttpsUpload(const WrapperConfig& app, const std::wstring& localFile, const std::wstring& remoteName) {
    const HttpsTarget target = HttpsTargetOf(app);
    std::printf("Sending files via HTTPS...\n\n");
    APP_LOG(LOG_TRACE, "%s Report result to %S", kHttpsUpload, target.url.c_str());
    APP_LOG(LOG_TRACE, "%s Uploading %S as %S", kHttpsUpload, localFile.c_str(), remoteName.c_str());

    HttpsUrl parts;
    // A malformed URL returns before the attempts begin, since repeating it could not help.
    if (!ParseHttpsUrl(target.url, parts)) {
        APP_LOG(LOG_ERROR, "%s %S is not an https:// folder URL", kHttpsUpload, target.url.c_str());
        std::printf("HTTPS upload failed: %s is not an https:// folder URL (error %u).\n\n",
                    WideToAnsi(target.url).c_str(), static_cast<unsigned>(kHttpsBadSettings));
        return RESULT_HTTPS_FAILED | kHttpsBadSettings;
    }
    // Left unencoded, because PerformHttpsRequest encodes the path itself and the console shows
    // the readable form.
    const std::wstring remotePath = HttpsRemotePath(parts.path, remoteName);
    const std::wstring remoteUrl = HttpsUrlText(HttpsUrl{parts.host, parts.port, remotePath});
    const HttpsProxy proxy = ChooseHttpsProxy(target, kHttpsUpload);

    // Declared outside the lambda so that it survives the attempts: a failure followed by a
    // success ends as a success.
    HttpsOutcome outcome;
    (void)RunUploadAttempts(kHttpsUpload, "HTTPS", [&] {
        outcome = UploadOnce(target, parts, proxy, remotePath, localFile);
        const uint16_t code = HttpsFailureCode(outcome);
        return UploadAttemptOutcome{code == 0, IsTransientHttpsFailure(code), HttpsCodeText(code)};
    });

    const uint32_t result = HttpsResultCode(outcome);
    if (result == RESULT_SUCCESS)
        std::printf("Uploaded the result to %s\n\n", WideToAnsi(remoteUrl).c_str());
    else
        std::printf("%s\n\n",
                    HttpsFailureLine(outcome, WideToAnsi(remoteUrl), WideToAnsi(proxy.address)).c_str());
    return result;
}
