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

// The program's own path, as the system hands it over, is never read as options: it ends where
// CommandLineToArgvW ends it (a quoted name at its closing quote, else at the first blank or tab).
const ParseCase kProgramPaths[] = {
    {L"C:\\Users\\jean-pierre\\Tidewell.exe", {}},
    {L"C:\\Users\\jean-pierre\\Tidewell.exe -DirectClose", {{L"DIRECTCLOSE", L""}}},
    {L"Z:\\case-4711\\Tidewell.exe -proxy=direct", {{L"PROXY", L"direct"}}},
    {L"C:\\Tools\\my-tool.exe -h", {{L"H", L""}}},
    {L"\"C:\\Users\\jean-pierre\\T\u00e9l\u00e9chargements\\Tidewell.exe\" -nosfx", {{L"NOSFX", L""}}},
    {L"\"Z:\\case-4711\\Support Tools -x\\Tidewell.exe\" /h", {{L"H", L""}}},
    {L"\"C:\\J\u00f6rg-\u00c5se\\a=b\\-x.exe\"", {}},
    {L"\"C:\\a-b\\Tidewell.exe\"-nosfx", {{L"NOSFX", L""}}},  // the next argument starts right after it
    {L"\"C:\\a-b\\Tidewell.exe -nosfx", {}},                 // no closing quote: all of it is the name
    {L"C:/tools/jean-pierre/Tidewell.exe /h", {{L"H", L""}}},
    {L"\\\\server\\case-4711\\Tidewell.exe -AutoReboot", {{L"AUTOREBOOT", L""}}},
    {L"C:\\x-y\\Tidewell.exe\t-nosfx", {{L"NOSFX", L""}}},     // a tab ends an unquoted name
    {L"C:\\x-y\\\u65e5\u672c-\u8a9e\\Tidewell.exe", {}},
    {L"\"\"", {}},
    {L"\"\" -h", {{L"H", L""}}},
};

INSTANTIATE_TEST_SUITE_P(ProgramPaths, CmdLineParseTest, ::testing::ValuesIn(kProgramPaths));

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
