#pragma once
// The early check of the HTTPS way: the folder's server answers a request without credentials
// and, with a pin, shows the pinned certificate (EarlyCheck.h).
#include <string>

#include "delivery/EarlyCheck.h"
#include "delivery/HttpsSession.h"

class WrapperConfig;

// What keeps the target from being reachable, for the console; empty when it is: a transport
// failure, a certificate that does not match, the proxy's demand for a login or a 5xx answer.
std::string HttpsCheckProblem(const HttpsOutcome& outcome);

class HttpsEarlyCheck : public EarlyCheck {
public:
    // Starts the check when HTTPS delivery is configured; outputFolder is the full path where
    // the archive will stay if the server cannot be reached.
    HttpsEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder);
};
