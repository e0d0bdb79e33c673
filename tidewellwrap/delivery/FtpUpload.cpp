#include "delivery/FtpUpload.h"

#include <wininet.h>

#include <cstdio>

#include "config/WrapperConfig.h"
#include "delivery/FtpDirectory.h"
#include "delivery/FtpResponse.h"
#include "delivery/UploadRetry.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "run/ResultCode.h"

namespace {

constexpr const char kFtpUpload[] = "WrapperAPP::FtpUpload()";

// How one attempt ended: error 0 when the file is on the server under its final name.
struct Attempt {
    DWORD error = ERROR_SUCCESS;
    bool folderFailed = false;
    std::string failure;  // the console's words for the failed step
    std::wstring answer;  // the server's last answer after the failure, as the console shows it
};

// The server's refusal (a 4xx or 5xx answer) that names the cause WinINet's number hides
// ("552 quota reached"). Only errors that come from an answer have one: after a time-out or a
// dropped connection the last answer is an older one's.
std::wstring ServerAnswer(DWORD error) {
    if (!IsServerAnswerError(error)) return std::wstring();
    std::wstring answer;
    return GetFtpLastResponse(answer) >= 400 ? FtpAnswerForConsole(answer) : std::wstring();
}

std::string Narrow(const std::wstring& text) { return WideToAnsi(text); }

// Logon, remote folder, the file under its temporary name, then the rename to the final name.
// A file that did not arrive whole is removed again where the connection still allows it.
Attempt UploadOnce(const FtpTarget& target, const std::wstring& remotePath, const std::wstring& localArchive,
                   const std::wstring& remoteFile) {
    Attempt attempt;
    const std::string host = Narrow(target.server) + ":" + std::to_string(target.port);
    UniqueInternetHandle internet, connection;
    attempt.error = OpenFtpConnection(target, kFtpUpload, internet, connection);
    if (attempt.error != ERROR_SUCCESS) {
        attempt.failure = internet ? "cannot connect or log on to " + host : "no Internet session";
        if (internet) attempt.answer = ServerAnswer(attempt.error);
        return attempt;
    }

    if (!FtpCreateDirectoryRecursive(remotePath, connection.get())) {
        attempt.folderFailed = true;
        std::printf("FTP: cannot create the remote folder %s; uploading anyway.\n\n", Narrow(remotePath).c_str());
    }

    const std::wstring partFile = remoteFile + kFtpPartSuffix;
    if (!::FtpPutFileW(connection.get(), localArchive.c_str(), partFile.c_str(),
                       FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RESYNCHRONIZE, 0)) {
        attempt.error = FailedCallError();
        APP_LOG(LOG_ERROR, "%s FtpPutFile %S failed %lu", kFtpUpload, partFile.c_str(), attempt.error);
        if (attempt.error == ERROR_INTERNET_EXTENDED_ERROR) LogFtpServerAnswer(kFtpUpload);
        attempt.answer = ServerAnswer(attempt.error);
        attempt.failure = Narrow(remoteFile) + " to " + host;
    } else if (!::FtpRenameFileW(connection.get(), partFile.c_str(), remoteFile.c_str())) {
        attempt.error = FailedCallError();
        APP_LOG(LOG_ERROR, "%s FtpRenameFile %S to %S failed %lu", kFtpUpload, partFile.c_str(), remoteFile.c_str(),
                attempt.error);
        if (attempt.error == ERROR_INTERNET_EXTENDED_ERROR) LogFtpServerAnswer(kFtpUpload);
        attempt.answer = ServerAnswer(attempt.error);
        attempt.failure = "cannot rename " + Narrow(partFile) + " to " + Narrow(remoteFile) + " on " + host;
    } else {
        APP_LOG(LOG_TRACE, "%s FtpPutFile %S done", kFtpUpload, remoteFile.c_str());
        return attempt;
    }

    // Best effort: a part file that stays behind is never taken for an archive.
    if (::FtpDeleteFileW(connection.get(), partFile.c_str()))
        APP_LOG(LOG_TRACE, "%s Removed %S", kFtpUpload, partFile.c_str());
    else
        APP_LOG(LOG_TRACE, "%s Cannot remove %S (%lu)", kFtpUpload, partFile.c_str(), ::GetLastError());
    return attempt;
}

}  // namespace

std::wstring FtpRemoteFile(const std::wstring& remotePath, const std::wstring& deliveryName) {
    if (remotePath.empty() || remotePath.back() == L'/') return remotePath + deliveryName;
    return remotePath + L"/" + deliveryName;
}

FtpTarget FtpTargetOf(const WrapperConfig& app) {
    return FtpTarget{app.GetFtpIP(), app.GetFtpPort(), app.GetFtpUsername(), app.GetFtpPassword()};
}

uint32_t FtpUpload(const WrapperConfig& app, const std::wstring& localArchive, const std::wstring& deliveryName) {
    const FtpTarget target = FtpTargetOf(app);
    std::printf("Sending files via FTP...\n\n");
    APP_LOG(LOG_TRACE, "%s Report result to ftp://%S:%d", kFtpUpload, target.server.c_str(), target.port);
    APP_LOG(LOG_TRACE, "%s Uploading %S to %S", kFtpUpload, localArchive.c_str(), deliveryName.c_str());

    const std::wstring& remotePath = app.GetFtpRemotePath();
    const std::wstring remoteFile = FtpRemoteFile(remotePath, deliveryName);
    Attempt attempt;
    (void)RunUploadAttempts(kFtpUpload, "FTP", [&] {
        attempt = UploadOnce(target, remotePath, localArchive, remoteFile);
        return UploadAttemptOutcome{attempt.error == ERROR_SUCCESS, IsTransientInternetError(attempt.error),
                                    "error " + std::to_string(attempt.error)};
    });

    uint32_t result = RESULT_SUCCESS;
    if (attempt.folderFailed) MergeResult(result, RESULT_FTP_FAILED);
    if (attempt.error != ERROR_SUCCESS) {
        if (attempt.answer.empty())
            std::printf("FTP upload failed: %s (error %lu).\n\n", attempt.failure.c_str(), attempt.error);
        else
            std::printf("FTP upload failed: %s (error %lu; the server said \"%s\").\n\n", attempt.failure.c_str(),
                        attempt.error, Narrow(attempt.answer).c_str());
        MergeResult(result, RESULT_FTP_FAILED);
    } else {
        const std::string path = Narrow(remoteFile);
        std::printf("Uploaded the result to ftp://%s:%d/%s\n\n", Narrow(target.server).c_str(), target.port,
                    path.c_str() + (path.compare(0, 1, "/") == 0 ? 1 : 0));
    }
    return result;
}
