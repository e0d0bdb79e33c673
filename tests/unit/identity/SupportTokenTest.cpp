// The generated-by file and the support page address.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <regex>
#include <string>
#include <vector>

#include "app/TidewellWrap.h"
#include "archive/SessionId.h"
#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "identity/GetGUIDInternal.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

// Checks the two places where a run identifies itself: the small text file with the session ID
// and, on request, the host's addresses, and the support page address that ends in the machine
// GUID. ConfigWithComment sets one configuration field directly, so the file tests need no
// configuration file. The page tests pass a callback that collects addresses instead of opening
// them, first to OpenSupportPage itself and then through the hooks of a whole RunTidewell call.
class ConfigWithComment : public WrapperConfig {
public:
    explicit ConfigWithComment(const std::wstring& comment) { m_wsOutputFileComment = comment; }
};

TEST(WriteGeneratedByFile, WithoutAddressesHoldsOnlyTheIdLine) {
    TempDir dir;
    const std::wstring path = dir / L"___GeneratedbyWREN___";
    ASSERT_TRUE(WriteFileBytes(path, std::string(500, 'x')));  // truncated, not appended to
    ASSERT_TRUE(WriteGeneratedByFile(path, ConfigWithComment(L"23839"), false));
    // The comment is joined to the session ID with an underscore; the next test shows that an
    // empty comment adds no underscore either.
    EXPECT_EQ(ReadFileBytes(path), "ID=" + WideToAnsi(GetSessionId()) + "_23839\r\n");
}

TEST(WriteGeneratedByFile, WithAddressesAddsTheHostAndItsIPv4Addresses) {
    TempDir dir;
    const std::wstring path = dir / L"___GeneratedbyWREN___";
    LogCapture log;
    ASSERT_TRUE(WriteGeneratedByFile(path, ConfigWithComment(L""), true));

    // Winsock is started here after the call under test, so that call cannot lean on this startup
    // and has to do its own.
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 0), &data), 0);
    char host[1024] = {};
    ASSERT_EQ(::gethostname(host, sizeof(host)), 0);
    std::vector<std::string> addresses;
    // inet_ntoa reuses its buffer, so each address is copied into a string before the next call.
    if (const hostent* entry = ::gethostbyname(host))
        for (int i = 0; entry->h_addr_list[i]; ++i)
            addresses.push_back(::inet_ntoa(*reinterpret_cast<in_addr*>(entry->h_addr_list[i])));
    ::WSACleanup();

    std::string ipLine = "IP=" + std::string(host);
    for (size_t i = 0; i < addresses.size(); ++i) ipLine += (i == 0 ? " [" : "; ") + addresses[i];
    if (!addresses.empty()) ipLine += "]";
    EXPECT_EQ(ReadFileBytes(path), "ID=" + WideToAnsi(GetSessionId()) + "\r\n" + ipLine + "\r\n");
    EXPECT_TRUE(Logged(log, "[-] host " + std::string(host) + "[")) << log.Text();
    EXPECT_TRUE(Logged(log, "\tAddress type: AF_INET")) << log.Text();
}

TEST(WriteGeneratedByFile, AFileThatCannotBeCreatedFails) {
    TempDir dir;
    // The parent folder does not exist, and the function must report that instead of creating it.
    EXPECT_FALSE(WriteGeneratedByFile(dir / L"missing\\___GeneratedbyWREN___", ConfigWithComment(L""), false));
}

TEST(OpenSupportPage, OpensThePortalWithTheMachineGUID) {
    std::vector<std::wstring> opened;
    LogCapture log;
    OpenSupportPage([&](const std::wstring& url) { opened.push_back(url); });
    const std::wstring expected = std::wstring(L"https://") + TW_WIDEN(TIDEWELL_SUPPORT_PORTAL_HOST) +
                                  L"/default.aspx?guid=" + GetMachineGUIDText();
    ASSERT_EQ(opened, std::vector<std::wstring>{expected});
    EXPECT_TRUE(Logged(log, "Query Support Token(" + WideToAnsi(expected) + ")[")) << log.Text();
}

// The end of a run opens the page only when the configuration asks for it.
TEST(OpenSupportPage, TheRunOpensItOnlyWhenConfigured) {
    for (bool enabled : {true, false}) {
        TempDir dir;
        ASSERT_TRUE(CreateDirectoryRecursive(dir / L"QuillVaren WrenfieldSafeguard", false));
        ASSERT_TRUE(WriteFileBytes(dir / L"QuillVaren WrenfieldSafeguard\\WREN.xml",
                                   std::string("<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/>") +
                                       "<GetSupportToken enable=\"" + (enabled ? "true" : "false") +
                                       "\"/></Config>"));
        std::vector<std::wstring> opened;
        RunHooks hooks;
        // Replaces the waits of the run, so the test does not spend time on them.
        hooks.sleep = [](DWORD) {};
        hooks.openUrl = [&](const std::wstring& url) { opened.push_back(url); };
        ScopedCurrentDir inDir(dir.Path());
        // A named, writable string because argv needs a non-const pointer into it; it has to
        // outlive the RunTidewell call.
        std::wstring program = dir / L"Tidewell.exe";
        const std::wstring commandLine = L"\"" + program + L"\" -NOSFX -DIRECTCLOSE";
        wchar_t* argv[] = {&program[0], nullptr};
        // The run must succeed with the page switched on or off, so an empty list below cannot
        // come from a run that failed early.
        EXPECT_EQ(RunTidewell(1, argv, commandLine.c_str(), hooks), 0u);
        if (enabled)
            EXPECT_EQ(opened, std::vector<std::wstring>{SupportPageAddress(GetMachineGUIDText())});
        else
            EXPECT_TRUE(opened.empty());
    }
}

TEST(SupportPageAddress, EndsWithTheWholeGUIDEvenWhenItIsAllZero) {
    const std::wstring address = SupportPageAddress(AnsiToWide(kZeroGUID));
    // regex_match has to cover the whole address, so nothing may follow the GUID; the host is left
    // open because it is set at build time.
    EXPECT_TRUE(std::regex_match(WideToAnsi(address),
                                 std::regex("https://[^/]+/default\\.aspx\\?guid=00000000-0000-0000-0000-000000000000")))
        << WideToAnsi(address);
}

}  // namespace
