#pragma once
// The early check of the HTTPS way: the folder's server answers a request without credentials
// and proves itself in the handshake as the upload will need it to (EarlyCheck.h).
#include <string>

#include "delivery/EarlyCheck.h"

class WrapperConfig;

class HttpsEarlyCheck : public EarlyCheck {
public:
    // Starts the check when HTTPS delivery is configured; outputFolder is the full path where
    // the archive will stay if the server cannot be reached.
    HttpsEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder);
};
