#include <gtest/gtest.h>

#include <map>
#include <string>

#include "run/CmdLineParser.h"

namespace {

using Options = std::map<std::wstring, std::wstring>;

struct ParseCase {
    const wchar_t* commandLine;
    Options expected;
};

class CmdLineParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CmdLineParseTest, ProducesExactlyTheExpectedOptions) {
    const ParseCase& c = GetParam();
    CCmdLineParser parser(c.commandLine);
    EXPECT_EQ(parser.Options(), c.expected) << "command line: " << std::string(c.commandLine, c.commandLine + wcslen(c.commandLine));
}

const ParseCase kCases[] = {
    {L"Tidewell.exe -nosfx", {{L"NOSFX", L""}}},
    {L"Tidewell.exe /NOSFX", {{L"NOSFX", L""}}},
    {L"Tidewell.exe -NoSfx", {{L"NOSFX", L""}}},
    {L"Tidewell.exe --nosfx", {{L"NOSFX", L""}}},  // the long-option habit: --help is -help
    {L"Tidewell.exe -Proxy=\"http=user:p=w@host:8080\" -AutoReboot",
     {{L"PROXY", L"http=user:p=w@host:8080"}, {L"AUTOREBOOT", L""}}},
    {L"x -proxy=socks=host:1080", {{L"PROXY", L"socks=host:1080"}}},
    {L"x -proxy=a -proxy=b", {{L"PROXY", L"a"}}},
    {L"x -proxy=\"a b", {{L"PROXY", L"a b"}}},
    {L"x -proxy=", {{L"PROXY", L""}}},
    {L"x -proxy= -directclose", {{L"PROXY", L""}, {L"DIRECTCLOSE", L""}}},
    {L"x -a =x", {{L"A", L""}}},
    {L"C:\\Tools\\my-tool.exe -h", {{L"TOOL.EXE", L""}, {L"H", L""}}},
    {L"x report", {}},
    {L"x -", {}},
    {L"x -=v", {}},
    {L"x -opt=v\tw -b", {{L"OPT", L"v\tw"}, {L"B", L""}}},
    {L"x -?", {{L"?", L""}}},
    {L"x -scanner=\"-quick -log\" -DirectClose",
     {{L"SCANNER", L"-quick -log"}, {L"DIRECTCLOSE", L""}}},
    {L"x -\u00e9t\u00e9=1", {{L"\u00e9T\u00e9", L"1"}}},  // only ASCII letters change case
    {L"", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CmdLineParseTest, ::testing::ValuesIn(kCases));

TEST(CmdLineParser, MissingCommandLineLeavesTheMapEmpty) {
    CCmdLineParser parser(nullptr);
    EXPECT_TRUE(parser.Options().empty());
}

TEST(CmdLineParser, ParseEmptiesTheMapFirst) {
    CCmdLineParser parser(L"x -a -b");
    parser.Parse(L"x -c");
    EXPECT_EQ(parser.Options(), (Options{{L"C", L""}}));
}

TEST(CmdLineParser, LookupsAreExactAndLeaveTheOutputAloneWhenAbsent) {
    CCmdLineParser parser(L"x -Proxy=direct");
    EXPECT_TRUE(parser.HasOption(L"PROXY"));
    EXPECT_FALSE(parser.HasOption(L"proxy"));  // callers pass upper case

    std::wstring value = L"unchanged";
    EXPECT_FALSE(parser.GetOptionValue(L"NOSFX", value));
    EXPECT_EQ(value, L"unchanged");
    EXPECT_TRUE(parser.GetOptionValue(L"PROXY", value));
    EXPECT_EQ(value, L"direct");
}

}  // namespace
