// The pieces of a plug-in step that decide without launching: platform match, command lines,
// the log separator and how each behaviour judges an exit code.
#include <gtest/gtest.h>

#include "plugin/CreateTask.h"
#include "plugin/Platform.h"
#include "plugin/TaskJudgement.h"
#include "run/ResultCode.h"
#include "support/LogText.h"

namespace {

TEST(PlatformTest, ListIsUpperCasedWithTrailingSeparatorAndSearchedAsText) {
    struct Case {
        const wchar_t* list;
        int platform;
        bool runs;
    };
    const Case cases[] = {
        {L"", PLATFORM_X86, true},          {L"", PLATFORM_X64, true},
        {L"x86;x64", PLATFORM_X64, true},   {L"x86;x64", PLATFORM_X86, true},
        {L"X64", PLATFORM_X86, false},      {L"X64", PLATFORM_X64, true},
        {L";", PLATFORM_X86, false},        {L";", PLATFORM_X64, false},
        {L"ai64", PLATFORM_AI64, true},     {L"x64 ;", PLATFORM_X64, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.runs, PlatformSupported(c.list, c.platform)) << c.list << " on " << PlatformName(c.platform);
    EXPECT_EQ(L"X86;X64;", NormalisedPlatformList(L"x86;x64"));
    EXPECT_EQ(L";;", NormalisedPlatformList(L";"));
}

TEST(PlatformTest, ThisSystemIsSixtyFourBit) {
    // Wine on these machines reports the x64 processor to the 64-bit build.
    EXPECT_EQ(PLATFORM_X64, DetectPlatform());
}

TEST(CommandTextTest, QuotedCommandKeepsTheBlankAndSeparatorShowsTheCommand) {
    EXPECT_EQ(L"\"C:\\w\\Updater\\tool.exe\" -silent", QuotedCommand(L"C:\\w\\Updater", L"tool.exe", L"-silent"));
    EXPECT_EQ(L"\"C:\\w\\tool.exe\" ", QuotedCommand(L"C:\\w", L"tool.exe", L""));
    EXPECT_EQ("\n\n\n###############################\n\"a.exe\" -x\n-------------------------------\n\n\n",
              SeparatorBlock("\"a.exe\" -x"));
}

struct Judged {
    bool started;
    DWORD code;
    uint32_t result;
    const char* line;  // a log line that must appear, or nullptr for none
};

void ExpectTable(uint32_t (*judge)(bool, DWORD), std::initializer_list<Judged> cases) {
    for (const Judged& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.result, judge(c.started, c.code)) << c.started << " " << c.code;
        if (c.line)
            EXPECT_TRUE(Logged(log, c.line)) << c.line << "\n" << log.Text();
        else
            EXPECT_EQ(std::string::npos, log.Text().find("PluginExecute::")) << log.Text();
    }
}

uint32_t JudgeExecutableDefault(bool started, DWORD code) {
    return JudgeExecutable("PluginExecute::Executable", started, code);
}

TEST(JudgementTest, Executable) {
    ExpectTable(JudgeExecutableDefault,
                {{true, 0, 0, nullptr},
                 {true, 2, 0x80040002, "PluginExecute::Executable error, exit=2(0x2)"},
                 {true, 0xC0000005, 0x80040005, "PluginExecute::Executable error, exit=3221225477(0xC0000005)"},
                 {true, 1, 0x80040001, "error, exit=1(0x1)"},
                 {false, 2, 0x80050002, "launch PluginExecute::Executable failed, last error=2"}});
}

TEST(JudgementTest, ScannerCommandLineVersionTakesFourAsRebootOnly) {
    ExpectTable(JudgeTorvikCLI, {{true, 0, 0, nullptr},
                                 {true, 4, 1, nullptr},
                                 {true, 65540, 0x80040004, "PluginExecute::TorvikCLI error, exit=65540(0x10004)"},
                                 {false, 193, 0x800500C1, "launch PluginExecute::TorvikCLI failed, last error=193"}});
}

TEST(JudgementTest, QuickClean) {
    ExpectTable(JudgeQuickClean,
                {{true, 0, 0, nullptr},
                 {true, static_cast<DWORD>(-91), 1, "PluginExecute::QuickClean requires reboot"},
                 {true, static_cast<DWORD>(-13), 1, "PluginExecute::QuickClean requires re-clean"},
                 {true, 2, 0x80040002, "PluginExecute::QuickClean error, exit=2"},
                 {true, static_cast<DWORD>(-1), 0x8004FFFF, "PluginExecute::QuickClean error, exit=-1"},
                 {false, 3, 0x80050003, "launch PluginExecute::QuickClean failed, last error=3"}});
}

TEST(JudgementTest, EveryUpdaterFailureIsCritical) {
    ExpectTable(JudgeUpdater, {{true, 0, 0, nullptr},
                               {true, 1, 0x80060001, "PluginExecute::Updater critical error, exit=1"},
                               {true, static_cast<DWORD>(-91), 0x8006FFA5, "critical error, exit=-91"},
                               {false, 2, 0x80060002, "launch PluginExecute::Updater failed, last error=2"}});
}

}  // namespace
