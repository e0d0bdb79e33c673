#pragma once
// A check, at the start of the run and beside the plug-ins, that the FTP server answers and
// takes the login, so that a wrong address or password shows up before the collection rather
// than after it. It says what it found on the console as soon as it knows.
#include <string>
#include <thread>

#include "report/FtpSession.h"

class WrapperConfig;

// The console line for the check's outcome: error 0 is reachable.
std::string FtpCheckLine(const FtpTarget& target, unsigned long error, const std::wstring& outputFolder);

class FtpEarlyCheck {
public:
    // Starts the check when FTP delivery is configured; outputFolder is the full path where
    // the archive will stay if the server cannot be reached.
    FtpEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder);
    ~FtpEarlyCheck() { Wait(); }
    FtpEarlyCheck(const FtpEarlyCheck&) = delete;
    FtpEarlyCheck& operator=(const FtpEarlyCheck&) = delete;

    // Returns once the check is over (the upload must not run beside it).
    void Wait();

private:
    std::thread m_thread;
};
