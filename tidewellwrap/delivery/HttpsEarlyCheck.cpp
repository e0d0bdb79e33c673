/*
 * Sends a HEAD request to the configured folder URL and reports whether the server can be reached.
 * The constructor copies the target into a closure for Start, which runs Check. Check parses the
 * URL, chooses the proxy, performs the request and lets HttpsCheckProblem judge the outcome, where
 * an empty text means reachable. A URL that does not parse is reported before a proxy is chosen or
 * a request made.
 */
#include "delivery/HttpsEarlyCheck.h"

#include "config/WrapperConfig.h"
#include "delivery/HttpsUpload.h"
#include "foundation/FileUtility.h"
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
    const HttpsProxy proxy = ChooseHttpsProxy(target, kHttpsCheck);
    HttpsRequest head;
    head.verb = "HEAD";
    head.path = parts.path;
    head.stallSeconds = 30;
    const HttpsOutcome outcome = PerformHttpsRequest(target, parts, proxy, head, kHttpsCheck);
    // An answer from the server below 500 leaves this empty, a redirect such as 301 included.
    const std::string problem = HttpsCheckProblem(outcome, WideToAnsi(proxy.address));
    if (problem.empty())
        APP_LOG(LOG_NOTICE, "%s %S reachable", kHttpsCheck, where.c_str());
    else
        APP_LOG(LOG_ERROR, "%s %S not reachable now (%s)", kHttpsCheck, where.c_str(), problem.c_str());
    PrintEarlyCheckLine(EarlyCheckLine("HTTPS", where, problem, outputFolder));
}

}  // namespace

HttpsEarlyCheck::HttpsEarlyCheck(const WrapperConfig& app, const std::wstring& outputFolder) {
    if (app.GetHttpsUrl().empty()) return;
    // Copies again, so that the closure holds no reference to app or outputFolder.
    Start(kHttpsCheck, [target = HttpsTargetOf(app), outputFolder] { Check(target, outputFolder); });
}
