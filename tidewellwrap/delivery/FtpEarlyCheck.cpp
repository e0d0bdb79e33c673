/*
 * Tests the FTP target ahead of delivery by opening a real logged-on connection and closing it
 * again. The constructor copies the settings into a closure for Start; the closure runs Check,
 * which turns the error from OpenFtpConnection into a log entry and a console line.
 */
#include "delivery/FtpEarlyCheck.h"

#include "config/WrapperConfig.h"
#include "delivery/FtpUpload.h"
#include "foundation/Log.h"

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
    // The connection is closed before the session it was made from.
    connection.reset();
    internet.reset();
    PrintEarlyCheckLine(FtpCheckLine(target, error, outputFolder));
}

}  // namespace

std::string FtpCheckLine(const FtpTarget& target, unsigned long error, const std::wstring& outputFolder) {
    return EarlyCheckLine("FTP", FtpTargetText(target), error == 0 ? "" : "error " + std::to_string(error),
                          outputFolder);
}

FtpEarlyCheck::FtpEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder) {
    if (app.GetFtpIP().empty()) return;
    // Captured by value, so the closure does not depend on app or the caller's string still
    // existing when it runs.
    Start(kFtpCheck, [target = FtpTargetOf(app), outputFolder] { Check(target, outputFolder); });
}
