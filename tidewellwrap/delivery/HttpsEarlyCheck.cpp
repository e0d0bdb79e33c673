#include "delivery/HttpsEarlyCheck.h"

#include <wininet.h>

#include "config/WrapperConfig.h"
#include "delivery/HttpsUpload.h"
#include "foundation/Log.h"

namespace {

constexpr const char kHttpsCheck[] = "WrapperAPP::HttpsCheck()";

void Check(const HttpsTarget& target, const std::wstring& outputFolder) {
    HttpsUrl parts;
    if (!ParseHttpsUrl(target.url, parts)) {
        APP_LOG(LOG_ERROR, "%s %S is not an https:// folder URL", kHttpsCheck, target.url.c_str());
        PrintEarlyCheckLine(EarlyCheckLine("HTTPS", target.url, "not an https:// folder URL", outputFolder));
        return;
    }
    const std::wstring where = HttpsUrlText(parts);
    APP_LOG(LOG_TRACE, "%s Checking %S", kHttpsCheck, where.c_str());
    HttpsOutcome outcome;
    {
        UniqueInternetHandle internet, connection;
        outcome.error = OpenHttpsConnection(target, parts, kHttpsCheck, internet, connection);
        if (outcome.error == ERROR_SUCCESS) outcome = ProbeHttpsTarget(connection.get(), target, parts, kHttpsCheck);
    }
    const std::string problem = HttpsCheckProblem(outcome);
    if (problem.empty())
        APP_LOG(LOG_NOTICE, "%s %S reachable", kHttpsCheck, where.c_str());
    else
        APP_LOG(LOG_ERROR, "%s %S not reachable now (%s)", kHttpsCheck, where.c_str(), problem.c_str());
    PrintEarlyCheckLine(EarlyCheckLine("HTTPS", where, problem, outputFolder));
}

}  // namespace

std::string HttpsCheckProblem(const HttpsOutcome& outcome) {
    if (outcome.pinMismatch) return "the certificate does not match the pin";
    if (outcome.error != ERROR_SUCCESS) return HttpsOutcomeText(outcome);
    if (outcome.status == HTTP_STATUS_PROXY_AUTH_REQ) return "HTTP 407: the proxy asks for a login";
    if (outcome.noTunnel) return HttpsOutcomeText(outcome) + " from the proxy, which opened no tunnel";
    if (outcome.status >= 500) return HttpsOutcomeText(outcome);
    return std::string();
}

HttpsEarlyCheck::HttpsEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder) {
    if (app.GetHttpsUrl().empty()) return;
    Start(kHttpsCheck, [target = HttpsTargetOf(app), outputFolder] { Check(target, outputFolder); });
}
