#include "delivery/FtpDirectory.h"

#include "delivery/FtpResponse.h"
#include "foundation/Log.h"

namespace {
constexpr int kFtpFileUnavailable = 550;
}

std::vector<std::wstring> FtpFolderSteps(const std::wstring& remotePath) {
    static const wchar_t kSeparators[] = L"\\/";
    std::vector<std::wstring> steps;
    // No remote folder means the login folder, which is there already; asking the server to
    // make a folder without a name only earns a refusal some servers do not send as 550.
    if (remotePath.empty()) return steps;
    size_t from = remotePath.find_first_of(kSeparators) == std::wstring::npos ? 0 : 1;
    for (;;) {
        const size_t separator = remotePath.find_first_of(kSeparators, from);
        if (separator == std::wstring::npos) {
            steps.push_back(remotePath);
            return steps;
        }
        steps.push_back(remotePath.substr(0, separator));
        from = separator + 1;
    }
}

bool IsExistingFolderAnswer(DWORD error, int responseNumber) {
    return error == ERROR_INTERNET_EXTENDED_ERROR && responseNumber == kFtpFileUnavailable;
}

bool FtpCreateDirectoryRecursive(const std::wstring& remotePath, HINTERNET connection) {
    for (const std::wstring& folder : FtpFolderSteps(remotePath)) {
        APP_LOG(LOG_TRACE, "FtpCreateDirectoryW %S", folder.c_str());
        if (::FtpCreateDirectoryW(connection, folder.c_str())) continue;
        const DWORD error = FailedCallError();
        if (error != ERROR_INTERNET_EXTENDED_ERROR) {
            APP_LOG(LOG_ERROR, "FtpCreateDirectoryW failed %lu", error);
            return false;
        }
        std::wstring answer;
        if (IsExistingFolderAnswer(error, GetFtpLastResponse(answer))) continue;
        APP_LOG(LOG_ERROR, "InternetGetLastResponseInfo %S", answer.c_str());
        return false;
    }
    return true;
}
