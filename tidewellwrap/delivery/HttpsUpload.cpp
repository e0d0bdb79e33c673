#include "delivery/HttpsUpload.h"

#include <wininet.h>

#include <cstdio>
#include <vector>

#include "config/WrapperConfig.h"
#include "delivery/UploadRetry.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "run/ResultCode.h"

namespace {

constexpr const char kHttpsUpload[] = "WrapperAPP::HttpsUpload()";
constexpr DWORD kPieceSize = 64 * 1024;

// Sends the file's bytes as the request's body, piece by piece.
DWORD WriteBody(HINTERNET request, HANDLE file) {
    std::vector<char> piece(kPieceSize);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, piece.data(), kPieceSize, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            APP_LOG(LOG_ERROR, "%s ReadFile failed %lu", kHttpsUpload, error);
            return error;
        }
        if (got == 0) return ERROR_SUCCESS;
        for (DWORD sent = 0; sent < got;) {
            DWORD written = 0;
            if (!::InternetWriteFile(request, piece.data() + sent, got - sent, &written)) {
                const DWORD error = ::GetLastError();
                APP_LOG(LOG_ERROR, "%s InternetWriteFile failed %lu", kHttpsUpload, error);
                return error;
            }
            sent += written;
        }
    }
}

// The PUT itself, on the connection whose server the probe has just checked.
HttpsOutcome Put(HINTERNET connection, const HttpsTarget& target, const std::wstring& remotePath,
                 const std::wstring& localFile) {
    HttpsOutcome outcome;
    UniqueFile file(::CreateFileW(localFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) {
        outcome.error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s Cannot open %S %lu", kHttpsUpload, localFile.c_str(), outcome.error);
        return outcome;
    }
    if (size.QuadPart > 0xFFFFFFFFLL) {
        outcome.error = ERROR_FILE_TOO_LARGE;
        APP_LOG(LOG_ERROR, "%s %S is too large for one request", kHttpsUpload, localFile.c_str());
        return outcome;
    }

    const bool pinned = !target.pin.empty();
    UniqueInternetHandle request = OpenHttpsRequest(connection, L"PUT", remotePath, pinned, kHttpsUpload);
    if (!request) {
        outcome.error = ::GetLastError();
        return outcome;
    }
    const std::wstring headers = AuthorizationHeader(target) + L"Content-Type: application/octet-stream\r\n";
    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.lpcszHeader = headers.c_str();
    buffers.dwHeadersLength = static_cast<DWORD>(headers.size());
    buffers.dwBufferTotal = static_cast<DWORD>(size.QuadPart);
    if (!::HttpSendRequestExW(request.get(), &buffers, nullptr, 0, 0)) {
        outcome.error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s HttpSendRequestEx PUT %S failed %lu", kHttpsUpload, remotePath.c_str(), outcome.error);
        return outcome;
    }
    // WinINet normally keeps the checked connection for the PUT; should it have opened another,
    // that one must prove itself too before the archive goes out.
    if (pinned && !CertificateMatchesPin(request.get(), target.pin, kHttpsUpload)) {
        outcome.pinMismatch = true;
        outcome.error = kPinMismatchError;
        return outcome;
    }
    outcome.error = WriteBody(request.get(), file.get());
    if (outcome.error != ERROR_SUCCESS) return outcome;
    if (!::HttpEndRequestW(request.get(), nullptr, 0, 0)) {
        outcome.error = ::GetLastError();
        APP_LOG(LOG_ERROR, "%s HttpEndRequest failed %lu", kHttpsUpload, outcome.error);
        return outcome;
    }
    outcome.status = HttpStatusOf(request.get());
    if (outcome.status == 0) {
        // The connection ended before an answer (Wine's WinINet reports that as a finished
        // request without a status): a dropped connection.
        outcome.error = ERROR_INTERNET_CONNECTION_ABORTED;
        APP_LOG(LOG_ERROR, "%s PUT %S: no answer, the connection ended", kHttpsUpload, remotePath.c_str());
        return outcome;
    }
    APP_LOG(IsHttpsSuccess(outcome.status) ? LOG_TRACE : LOG_ERROR, "%s PUT %S: HTTP %lu (%lld bytes)", kHttpsUpload,
            remotePath.c_str(), outcome.status, static_cast<long long>(size.QuadPart));
    return outcome;
}

HttpsOutcome UploadOnce(const HttpsTarget& target, const HttpsUrl& parts, const std::wstring& remotePath,
                        const std::wstring& localFile) {
    HttpsOutcome outcome;
    UniqueInternetHandle internet, connection;
    outcome.error = OpenHttpsConnection(target, parts, kHttpsUpload, internet, connection);
    if (outcome.error != ERROR_SUCCESS) return outcome;
    // Nothing secret and nothing of the archive before the server has proved who it is.
    outcome = ProbeHttpsTarget(connection.get(), target, parts, kHttpsUpload);
    if (outcome.error != ERROR_SUCCESS || outcome.status == HTTP_STATUS_PROXY_AUTH_REQ || outcome.noTunnel)
        return outcome;
    return Put(connection.get(), target, remotePath, localFile);
}

}  // namespace

HttpsTarget HttpsTargetOf(const WrapperConfig& app) {
    return HttpsTarget{app.GetHttpsUrl(),   app.GetHttpsUsername(),  app.GetHttpsPassword(),
                       app.GetHttpsToken(), app.GetHttpsServerPin(), app.GetClientEnvironmentProxy()};
}

bool IsHttpsSuccess(DWORD status) { return status == 200 || status == 201 || status == 204; }

bool IsTransientHttpsOutcome(const HttpsOutcome& outcome) {
    if (outcome.error != ERROR_SUCCESS) return !outcome.pinMismatch && IsTransientInternetError(outcome.error);
    return outcome.status >= 500 && outcome.status <= 599;
}

uint32_t HttpsResultCode(const HttpsOutcome& outcome) {
    if (outcome.error == ERROR_SUCCESS && IsHttpsSuccess(outcome.status)) return RESULT_SUCCESS;
    return RESULT_HTTPS_FAILED | ((outcome.error != ERROR_SUCCESS ? outcome.error : outcome.status) & 0xFFFF);
}

std::string HttpsFailureLine(const HttpsOutcome& outcome, const std::wstring& remoteUrl) {
    const std::string where = WideToAnsi(remoteUrl);
    std::string words;
    if (outcome.pinMismatch)
        words = "the server's certificate does not match the pin; nothing was sent to " + where;
    else if (outcome.error == ERROR_SUCCESS && outcome.status == HTTP_STATUS_PROXY_AUTH_REQ)
        return "HTTPS upload failed: the proxy asks for a login (407).";
    else if (outcome.noTunnel)
        words = "the proxy opened no tunnel to " + where + "; nothing was sent";
    else if (outcome.error == ERROR_SUCCESS)
        words = "the server refused " + where;
    else
        words = "cannot send " + where;
    return "HTTPS upload failed: " + words + " (" + HttpsOutcomeText(outcome) + ").";
}

uint32_t HttpsUpload(const WrapperConfig& app, const std::wstring& localFile, const std::wstring& remoteName) {
    const HttpsTarget target = HttpsTargetOf(app);
    std::printf("Sending files via HTTPS...\n\n");
    APP_LOG(LOG_TRACE, "%s Report result to %S", kHttpsUpload, target.url.c_str());
    APP_LOG(LOG_TRACE, "%s Uploading %S as %S", kHttpsUpload, localFile.c_str(), remoteName.c_str());

    HttpsUrl parts;
    if (!ParseHttpsUrl(target.url, parts)) {
        APP_LOG(LOG_ERROR, "%s %S is not an https:// folder URL", kHttpsUpload, target.url.c_str());
        std::printf("HTTPS upload failed: %s is not an https:// folder URL (error %lu).\n\n",
                    WideToAnsi(target.url).c_str(), static_cast<unsigned long>(ERROR_INTERNET_INVALID_URL));
        return RESULT_HTTPS_FAILED | ERROR_INTERNET_INVALID_URL;
    }
    const std::wstring remotePath = HttpsRemotePath(parts.path, remoteName);
    const std::wstring remoteUrl = HttpsUrlText(HttpsUrl{parts.host, parts.port, remotePath});

    HttpsOutcome outcome;
    (void)RunUploadAttempts(kHttpsUpload, "HTTPS", [&] {
        outcome = UploadOnce(target, parts, remotePath, localFile);
        return UploadAttemptOutcome{HttpsResultCode(outcome) == RESULT_SUCCESS, IsTransientHttpsOutcome(outcome),
                                    HttpsOutcomeText(outcome)};
    });

    const uint32_t result = HttpsResultCode(outcome);
    if (result == RESULT_SUCCESS)
        std::printf("Uploaded the result to %s\n\n", WideToAnsi(remoteUrl).c_str());
    else
        std::printf("%s\n\n", HttpsFailureLine(outcome, remoteUrl).c_str());
    return result;
}
