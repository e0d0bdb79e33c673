#pragma once
// The early check of the FTP way: the server answers and takes the login (EarlyCheck.h).
#include <string>

#include "delivery/EarlyCheck.h"
#include "delivery/FtpSession.h"

class WrapperConfig;

// The console line for the check's outcome: error 0 is reachable.
std::string FtpCheckLine(const FtpTarget& target, unsigned long error, const std::wstring& outputFolder);

class FtpEarlyCheck : public EarlyCheck {
public:
    // Starts the check when FTP delivery is configured; outputFolder is the full path where
    // the archive will stay if the server cannot be reached.
    FtpEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder);
};
