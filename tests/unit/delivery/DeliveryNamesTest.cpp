// The names and decisions of delivery: the delivered file's name, the copy's destination, the
// folder comparison that keeps Explorer closed, and the FTP folder walk with its 550 rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/FtpDirectory.h"
#include "delivery/FtpEarlyCheck.h"
#include "delivery/FtpResponse.h"
#include "delivery/FtpUpload.h"
#include "delivery/HttpsSession.h"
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

}  // namespace

