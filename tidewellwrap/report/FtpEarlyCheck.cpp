#include "report/FtpEarlyCheck.h"

#include <cstdio>
#include <system_error>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "report/FtpUpload.h"

namespace {

constexpr const char kFtpCheck[] = "WrapperAPP::FtpCheck()";

void Check(const FtpTarget& target, const std::wstring& outputFolder) {
    APP_LOG(LOG_TRACE, "%s Checking %S", kFtpCheck, FtpTargetText(target).c_str());
    UniqueInternetHandle internet, connection;
    const DWORD error = OpenFtpConnection(target, kFtpCheck, internet, connection);
    if (error == ERROR_SUCCESS)
        APP_LOG(LOG_NOTICE, "%s %S reachable", kFtpCheck, FtpTargetText(target).c_str());
    else
        APP_LOG(LOG_ERROR, "%s %S not reachable now (%lu)", kFtpCheck, FtpTargetText(target).c_str(), error);
    connection.reset();
    internet.reset();
    // One call, so the line never mixes with the plug-ins' progress lines.
    std::fputs(FtpCheckLine(target, error, outputFolder).c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string FtpCheckLine(const FtpTarget& target, unsigned long error, const std::wstring& outputFolder) {
    const std::string where = WideToAnsi(FtpTargetText(target));
    if (error == 0) return "FTP target " + where + " reachable.\n\n";
    return "FTP target " + where + " not reachable now (error " + std::to_string(error) +
           "): the result stays in " + WideToAnsi(outputFolder) + " and the upload is tried at the end.\n\n";
}

FtpEarlyCheck::FtpEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder) {
    if (app.GetFtpIP().empty()) return;
    try {
        m_thread = std::thread(Check, FtpTargetOf(app), outputFolder);
    } catch (const std::system_error& e) {
        // Without a thread the upload at the end still tells what happened.
        APP_LOG(LOG_ERROR, "%s cannot start the check: %s", kFtpCheck, e.what());
    }
}

void FtpEarlyCheck::Wait() {
    if (m_thread.joinable()) m_thread.join();
}
