// The names and decisions of delivery: the delivered file's name, the copy's destination, the
// folder comparison that keeps Explorer closed, and the FTP folder walk with its 550 rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/FtpDirectory.h"
#include "delivery/FtpEarlyCheck.h"
#include "delivery/FtpResponse.h"
#include "delivery/FtpUpload.h"
#include "delivery/HttpsEarlyCheck.h"
#include "delivery/HttpsUpload.h"
#include "delivery/ReportDelivery.h"
#include "delivery/UploadRetry.h"
#include "foundation/FileUtility.h"
#include "proxy/GetProxy.h"
#include "run/ResultCode.h"

namespace {

const std::wstring kName = L"VM_2024.03.02-1405.09_0A1B2C3D-0000-1111-2222-333344445555.zip";

TEST(DeliveryName, IsTheComputerNameAndTheArchiveName) {
    EXPECT_EQ(DeliveryName(L"VM", L"2024.03.02-1405.09_X_23839"), L"VM_2024.03.02-1405.09_X_23839.zip");
    EXPECT_EQ(DeliveryName(L"", L"base"), L"_base.zip");  // no computer name
}

TEST(CopyDestination, AddsOneBackslashAtMost) {
    EXPECT_EQ(CopyDestination(L"z:\\reports", kName), L"z:\\reports\\" + kName);
    EXPECT_EQ(CopyDestination(L"z:\\reports\\", kName), L"z:\\reports\\" + kName);
    EXPECT_EQ(CopyDestination(L"d:\\", kName), L"d:\\" + kName);
    EXPECT_EQ(CopyDestination(L"\\\\server\\share", kName), L"\\\\server\\share\\" + kName);
    EXPECT_EQ(CopyDestination(L"", kName), L"");
}

TEST(ComparableFolder, IgnoresTheCaseOfAToZOnly) {
    EXPECT_EQ(ComparableFolder(L"Z:\\Tools\\Tidewell.exe"), L"z:\\tools");
    // What the Explorer step compares: the copy's full path against the program's path.
    const std::wstring copy = GetFullPath(CopyDestination(L"z:\\TOOLS\\", kName));
    EXPECT_EQ(ComparableFolder(copy), ComparableFolder(L"Z:\\tools\\Tidewell.exe"));
    EXPECT_NE(ComparableFolder(GetFullPath(CopyDestination(L"z:\\tools\\sub", kName))),
              ComparableFolder(L"Z:\\tools\\Tidewell.exe"));
    EXPECT_NE(ComparableFolder(L"Z:\\\x00C9T\x00C9\\a.zip"), ComparableFolder(L"Z:\\\x00E9t\x00E9\\a.zip"));
    // No folder part: nothing to compare with, so a disabled copy never matches the program.
    EXPECT_EQ(ComparableFolder(L""), L"");
    EXPECT_EQ(ComparableFolder(L"a.zip"), L"");
}

TEST(ExplorerCommand, SelectsTheFileInANewWindow) {
    EXPECT_EQ(ExplorerCommand(L"d:\\VM_x.zip"), L"\"%SYSTEMROOT%\\EXPLORER.EXE\" /N,/select,\"d:\\VM_x.zip\"");
}

TEST(FtpFolderSteps, CreatesEachLevelShortestFirst) {
    const struct {
        std::wstring path;
        std::vector<std::wstring> steps;
    } cases[] = {
        {L"a/b/c", {L"a", L"a/b", L"a/b/c"}},
        {L"/a/b", {L"/a", L"/a/b"}},          // a leading "/" makes no empty first folder
        {L"\\a\\b", {L"\\a", L"\\a\\b"}},
        {L"a\\b/c", {L"a", L"a\\b", L"a\\b/c"}},
        {L"reports", {L"reports"}},
        {L"a/b/", {L"a", L"a/b", L"a/b/"}},
        {L"/", {L"/"}},
        {L"", {}},                            // the login folder: nothing to make
    };
    for (const auto& c : cases) EXPECT_EQ(FtpFolderSteps(c.path), c.steps) << std::string(c.path.begin(), c.path.end());
}

TEST(FtpResponse, NumberAtTheStartOrMinusOne) {
    EXPECT_EQ(ParseFtpResponseNumber(L"550 File exists."), 550);
    EXPECT_EQ(ParseFtpResponseNumber(L"  257 \"/a\" directory created."), 257);
    EXPECT_EQ(ParseFtpResponseNumber(L"550-Line one\r\n550 Line two"), 550);
    EXPECT_EQ(ParseFtpResponseNumber(L"File exists."), -1);
    EXPECT_EQ(ParseFtpResponseNumber(L""), -1);
}

TEST(FtpResponse, TheConsoleShowsTheLastLineWithoutControlCharacters) {
    EXPECT_EQ(FtpAnswerForConsole(L"552 quota reached"), L"552 quota reached");
    EXPECT_EQ(FtpAnswerForConsole(L"452-Disk trouble:\r\n452 No space left on device\r\n"),
              L"452 No space left on device");
    EXPECT_EQ(FtpAnswerForConsole(L"550 a\x1b[2Kb\tc\x7f"), L"550 a [2Kb c");
    EXPECT_EQ(FtpAnswerForConsole(L""), L"");
    EXPECT_EQ(FtpAnswerForConsole(L"552 \x9b" L"31m \x203a\x202eRTL \xe9t\xe9"), L"552 ?31m ??RTL ?t?");
    EXPECT_EQ(FtpAnswerForConsole(L"550 " + std::wstring(300, L'x')), L"550 " + std::wstring(196, L'x') + L"...");
    EXPECT_TRUE(IsServerAnswerError(ERROR_INTERNET_EXTENDED_ERROR));
    EXPECT_TRUE(IsServerAnswerError(ERROR_INTERNET_LOGIN_FAILURE));
    EXPECT_FALSE(IsServerAnswerError(ERROR_INTERNET_TIMEOUT));  // the last answer is an older one's
    EXPECT_FALSE(IsServerAnswerError(ERROR_INTERNET_CONNECTION_ABORTED));
}

TEST(IsExistingFolderAnswer, OnlyAServerAnswerOf550) {
    EXPECT_TRUE(IsExistingFolderAnswer(ERROR_INTERNET_EXTENDED_ERROR, 550));
    EXPECT_FALSE(IsExistingFolderAnswer(ERROR_INTERNET_EXTENDED_ERROR, 553));
    EXPECT_FALSE(IsExistingFolderAnswer(ERROR_INTERNET_EXTENDED_ERROR, -1));
    EXPECT_FALSE(IsExistingFolderAnswer(ERROR_INTERNET_TIMEOUT, 550));  // a stale answer
}

TEST(FtpNames, ProxyUrlProxyTextAndRemoteFile) {
    EXPECT_EQ(FtpProxyUrl(L"127.0.0.1"), L"ftp://127.0.0.1");
    EXPECT_EQ(FtpProxyUrl(L"ftp://files.example"), L"ftp://files.example");
    EXPECT_EQ(FtpProxyUrl(L"http://files.example"), L"http://files.example");

    ProxyEndpoint endpoint;
    EXPECT_EQ(FtpProxyText(endpoint), L"");
    endpoint.m_wsHost = L"proxy.lan";
    EXPECT_EQ(FtpProxyText(endpoint), L"proxy.lan:0");
    endpoint.m_nPort = 3128;
    EXPECT_EQ(FtpProxyText(endpoint), L"proxy.lan:3128");

    EXPECT_EQ(FtpRemoteFile(L"", kName), kName);
    EXPECT_EQ(FtpRemoteFile(L"in/tidewell", kName), L"in/tidewell/" + kName);
    EXPECT_EQ(FtpRemoteFile(L"in/tidewell/", kName), L"in/tidewell/" + kName);
}

TEST(UploadRetries, OnlyTransientFailuresAreRetriedThreeTimesAtMostWithinTwoMinutes) {
    const struct {
        DWORD error;
        int attemptsMade;
        ULONGLONG msSinceFirst;
        bool retry;
    } cases[] = {
        {ERROR_INTERNET_CANNOT_CONNECT, 1, 0, true},
        {ERROR_INTERNET_TIMEOUT, 2, 70000, true},
        {ERROR_INTERNET_CONNECTION_ABORTED, 1, 110000, true},  // the next one starts at 120 s exactly
        {ERROR_INTERNET_CONNECTION_RESET, 1, 110001, false},   // it would start after 120 s
        {ERROR_INTERNET_CONNECTION_ABORTED, 3, 0, false},      // three attempts made
        {ERROR_INTERNET_LOGIN_FAILURE, 1, 0, false},           // a refused login
        {ERROR_INTERNET_EXTENDED_ERROR, 1, 0, false},          // the server refused the upload
        {ERROR_INTERNET_NAME_NOT_RESOLVED, 1, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShouldRetryUpload(IsTransientInternetError(c.error), c.attemptsMade, c.msSinceFirst), c.retry)
            << c.error << " after " << c.attemptsMade << " attempts, " << c.msSinceFirst << " ms";
}

TEST(FtpEarlyCheck, ConsoleLinesNameTheTargetAndWhereTheResultStays) {
    FtpTarget target{L"files.example", 2121, L"user", L"secret"};
    EXPECT_EQ(FtpCheckLine(target, 0, L"C:\\run\\Output"), "FTP target ftp://files.example:2121 reachable.\n\n");
    EXPECT_EQ(FtpCheckLine(target, 12029, L"C:\\run\\Output"),
              "FTP target ftp://files.example:2121 not reachable now (error 12029): the result stays in "
              "C:\\run\\Output and the upload is tried at the end.\n\n");
}

TEST(HttpsUrl, OnlyAnHttpsFolderUrlWithAHostIsTaken) {
    const struct {
        const wchar_t* url;
        bool ok;
        const wchar_t* host;
        int port;
        const wchar_t* path;
    } cases[] = {
        {L"https://intake.example/upload/", true, L"intake.example", 443, L"/upload/"},
        {L"HTTPS://intake.example:8443", true, L"intake.example", 8443, L"/"},
        {L"https://[::1]:8443/in", true, L"[::1]", 8443, L"/in"},
        {L"http://intake.example/upload/", false},
        {L"ftp://intake.example/", false},
        {L"https:///upload/", false},
        {L"https://user:secret@intake.example/", false},  // a login belongs in Username/Password
        {L"https://intake.example:0/", false},
        {L"https://intake.example:65536/", false},
        {L"https://intake.example:/", false},
        {L"https://intake.example/upload/?x=1", false},
        {L"intake.example/upload/", false},
    };
    for (const auto& c : cases) {
        HttpsUrl parts;
        ASSERT_EQ(ParseHttpsUrl(c.url, parts), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
    EXPECT_EQ(HttpsRemotePath(L"/upload/", kName), L"/upload/" + kName);
    EXPECT_EQ(HttpsRemotePath(L"/upload", kName), L"/upload/" + kName);
    EXPECT_EQ(HttpsRemotePath(L"/", kName), L"/" + kName);
}

TEST(HttpsAuthorization, TokenWinsThenBasicOverUtf8ThenNothing) {
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");

    HttpsTarget target;
    EXPECT_EQ(AuthorizationHeader(target), L"");
    target.username = L"Aladdin";
    target.password = L"open sesame";
    EXPECT_EQ(AuthorizationHeader(target), L"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    target.password = L"\u00e9";  // UTF-8, not the ANSI code page
    EXPECT_EQ(AuthorizationHeader(target), L"Authorization: Basic QWxhZGRpbjrDqQ==\r\n");
    target.token = L"t0k3n";
    EXPECT_EQ(AuthorizationHeader(target), L"Authorization: Bearer t0k3n\r\n");
}

TEST(HttpsOutcome, CodesRetriesAndWordsFollowTheAnswerOrTheError) {
    const struct {
        HttpsOutcome outcome;
        uint32_t code;
        bool transient;
        const char* text;
    } cases[] = {
        {{0, 201}, RESULT_SUCCESS, false, "HTTP 201"},
        {{0, 200}, RESULT_SUCCESS, false, "HTTP 200"},
        {{0, 204}, RESULT_SUCCESS, false, "HTTP 204"},
        {{0, 401}, 0x80090191, false, "HTTP 401"},
        {{0, 403}, 0x80090193, false, "HTTP 403"},
        {{0, 407}, 0x80090197, false, "HTTP 407"},
        {{0, 302}, 0x8009012E, false, "HTTP 302"},  // no redirect is followed
        {{0, 500}, 0x800901F4, true, "HTTP 500"},
        {{0, 503}, 0x800901F7, true, "HTTP 503"},
        {{12029, 0}, 0x80092EFD, true, "error 12029"},
        {{12002, 0}, 0x80092EE2, true, "error 12002"},
        {{12031, 0}, 0x80092EFF, true, "error 12031"},
        {{12045, 0}, 0x80092F0D, false, "error 12045"},  // the trust store refused the certificate
        {{kPinMismatchError, 0, true}, 0x80092F89, false, "error 12169"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpsResultCode(c.outcome), c.code) << c.text;
        EXPECT_EQ(IsTransientHttpsOutcome(c.outcome), c.transient) << c.text;
        EXPECT_EQ(HttpsOutcomeText(c.outcome), c.text);
    }
    const std::wstring url = L"https://intake.example:443/upload/" + kName;
    const std::string where = WideToAnsi(url);
    EXPECT_EQ(HttpsFailureLine({0, 401}, url), "HTTPS upload failed: the server refused " + where + " (HTTP 401).");
    EXPECT_EQ(HttpsFailureLine({0, 407}, url), "HTTPS upload failed: the proxy asks for a login (407).");
    EXPECT_EQ(HttpsFailureLine({12029, 0}, url), "HTTPS upload failed: cannot send " + where + " (error 12029).");
    EXPECT_EQ(HttpsFailureLine({kPinMismatchError, 0, true}, url),
              "HTTPS upload failed: the server's certificate does not match the pin; nothing was sent to " + where +
                  " (error 12169).");
}

TEST(HttpsEarlyCheck, ReachableUnlessNoAnswerAWrongCertificateTheProxyOrTheServerFails) {
    EXPECT_EQ(HttpsCheckProblem({0, 401}), "");  // the folder wants the login the upload will send
    EXPECT_EQ(HttpsCheckProblem({0, 405}), "");
    EXPECT_EQ(HttpsCheckProblem({12029, 0}), "error 12029");
    EXPECT_EQ(HttpsCheckProblem({0, 502}), "HTTP 502");
    EXPECT_EQ(HttpsCheckProblem({0, 407}), "HTTP 407: the proxy asks for a login");
    EXPECT_EQ(HttpsCheckProblem({kPinMismatchError, 0, true}), "the certificate does not match the pin");
    EXPECT_EQ(EarlyCheckLine("HTTPS", L"https://intake.example:443/upload/", "", L"C:\\run\\Output"),
              "HTTPS target https://intake.example:443/upload/ reachable.\n\n");
}

TEST(HttpsProxy, TheRunsOwnProxyListServesTheUrlBeforeTheSystemIsAsked) {
    EXPECT_EQ(ProxyFromRunList(L"", L"https://intake.example/"), L"");
    EXPECT_EQ(ProxyFromRunList(L"127.0.0.1:8888", L"https://intake.example/"), L"127.0.0.1:8888");
    EXPECT_EQ(ProxyFromRunList(L"http=a:80;https=b:443", L"https://intake.example/"), L"b:443");
    EXPECT_EQ(ProxyFromRunList(L":8080", L"https://intake.example/"), L"");
    // The usage's "[protocol=][username[:password]@]proxy_address:port": the login stays out.
    EXPECT_EQ(ProxyFromRunList(L"https=user:pw@b:443", L"https://intake.example/"), L"b:443");
    EXPECT_EQ(ProxyFromRunList(L"user:p@ss@c:8080", L"https://intake.example/"), L"c:8080");
    // A ";" in the password is not taken for the end of an entry: the user name is no proxy.
    EXPECT_EQ(ProxyFromRunList(L"jdoe:pa;ss@d:3128", L"https://intake.example/"), L"d:3128");
    EXPECT_EQ(ProxyFromRunList(L"http=a:80;https=jdoe:pa;ss@d:3128", L"https://intake.example/"), L"d:3128");
}

}  // namespace

