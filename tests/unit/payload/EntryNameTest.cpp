#include <gtest/gtest.h>

#include <windows.h>

#include "payload/EntryName.h"

namespace {

const char* Name(EntryNameFault fault) { return DescribeEntryNameFault(fault); }

}  // namespace

TEST(CheckEntryName, TakesNamesThatReachTheDiskAsWritten) {
    const wchar_t* good[] = {
        L"WREN.xml", L"FW_WREN/plugin/x.dll", L"a\\b\\c.txt", L"..x", L"x..y", L"a/..b/c", L".hidden",
        L"na\u00efve \u2603.txt", L"a b/c d", L"CONFIG.SYS", L"COM0", L"LPT10", L"console.log", L"nullx/a",
        L"a/b.c.d", L"x$DATA", L"COM\u2074", L"LPT\u2070", L"COM\u00b9\u00b9", L"CONIN", L"a+b=c;d,e[f]~g#h%i",
        L"del\x7f",
    };
    for (const wchar_t* name : good) EXPECT_EQ(CheckEntryName(name), EntryNameFault::None) << name;
}

TEST(CheckEntryName, NamesTheRuleEachBadNameBreaks) {
    const struct {
        const wchar_t* name;
        EntryNameFault fault;
    } cases[] = {
        {L"../x", EntryNameFault::LeavesDestination},
        {L"..\\x", EntryNameFault::LeavesDestination},
        {L"..", EntryNameFault::LeavesDestination},
        {L"a/../../x", EntryNameFault::LeavesDestination},
        {L"a\\..\\..\\x", EntryNameFault::LeavesDestination},
        {L"a/..", EntryNameFault::LeavesDestination},
        {L"a/.. /x", EntryNameFault::LeavesDestination},
        {L"a/.../x", EntryNameFault::LeavesDestination},
        {L"/x", EntryNameFault::LeavesDestination},
        {L"\\x", EntryNameFault::LeavesDestination},
        {L"C:\\x", EntryNameFault::LeavesDestination},
        {L"C:/x", EntryNameFault::LeavesDestination},
        {L"C:x", EntryNameFault::LeavesDestination},
        {L"c:", EntryNameFault::LeavesDestination},
        {L"x::$DATA", EntryNameFault::LeavesDestination},  // drive X:, relative
        {L"\\\\server\\share\\x", EntryNameFault::LeavesDestination},
        {L"//server/share/x", EntryNameFault::LeavesDestination},
        {L"\\\\?\\C:\\x", EntryNameFault::LeavesDestination},
        {L"\\\\.\\PhysicalDrive0", EntryNameFault::LeavesDestination},
        {L"", EntryNameFault::EmptyComponent},
        {L"a//b", EntryNameFault::EmptyComponent},
        {L"a/", EntryNameFault::EmptyComponent},
        {L"a\\/b", EntryNameFault::EmptyComponent},
        {L"d/a.txt.", EntryNameFault::TrailingDotOrSpace},
        {L"d/a.txt ", EntryNameFault::TrailingDotOrSpace},
        {L"d./a.txt", EntryNameFault::TrailingDotOrSpace},
        {L"d /a.txt", EntryNameFault::TrailingDotOrSpace},
        {L"a/./b", EntryNameFault::TrailingDotOrSpace},
        {L".", EntryNameFault::TrailingDotOrSpace},
        {L"x. .", EntryNameFault::TrailingDotOrSpace},
        {L"nul.", EntryNameFault::TrailingDotOrSpace},
        {L"NUL", EntryNameFault::DeviceName},
        {L"FW_WREN/nul.txt", EntryNameFault::DeviceName},
        {L"COM1.log", EntryNameFault::DeviceName},
        {L"Com9", EntryNameFault::DeviceName},
        {L"lpt1.tar.gz", EntryNameFault::DeviceName},
        {L"LPT9", EntryNameFault::DeviceName},
        {L"aux/x.txt", EntryNameFault::DeviceName},
        {L"d/PRN/x.txt", EntryNameFault::DeviceName},
        {L"con .txt", EntryNameFault::DeviceName},
        {L"a/CONOUT$", EntryNameFault::DeviceName},
        {L"a/b:stream", EntryNameFault::Stream},
        {L"ab:c/x", EntryNameFault::Stream},
        {L"a/b::$DATA", EntryNameFault::Stream},
        {L"a/nul:x", EntryNameFault::Stream},
        // Superscript one, two and three are digits to the device rule as well.
        {L"COM\u00b9", EntryNameFault::DeviceName},
        {L"com\u00b2.txt", EntryNameFault::DeviceName},
        {L"d/LPT\u00b3/x", EntryNameFault::DeviceName},
        {L"lpt\u00b9 .log", EntryNameFault::DeviceName},
        {L"CONIN$", EntryNameFault::DeviceName},
        {L"conout$.txt", EntryNameFault::DeviceName},
        {L"a?b", EntryNameFault::ReservedCharacter},
        {L"d/a*", EntryNameFault::ReservedCharacter},
        {L"a<b>", EntryNameFault::ReservedCharacter},
        {L"say \"hi\"", EntryNameFault::ReservedCharacter},
        {L"a|b/x", EntryNameFault::ReservedCharacter},
        {L"tab\there", EntryNameFault::ReservedCharacter},
        {L"line\nfeed/x", EntryNameFault::ReservedCharacter},
        {L"x\x01", EntryNameFault::ReservedCharacter},
        {L"x\x1f.txt", EntryNameFault::ReservedCharacter},
    };
    for (const auto& c : cases) EXPECT_STREQ(Name(CheckEntryName(c.name)), Name(c.fault)) << c.name;
}

namespace {

struct Entry {
    const wchar_t* name;
    bool folder;
};

// "entry earlier path" of the first clash, or "none".
std::wstring ClashOf(std::initializer_list<Entry> entries) {
    std::vector<std::wstring> names;
    std::vector<bool> folders;
    for (const Entry& e : entries) {
        names.push_back(e.name);
        folders.push_back(e.folder);
    }
    EntryClash clash;
    if (!FindEntryClash(names, folders, clash)) return L"none";
    return std::to_wstring(clash.entry) + L" " + std::to_wstring(clash.earlier) + L" " + clash.path;
}

}  // namespace

TEST(FindEntryClash, FindsEntriesWindowsOpensAsOneFile) {
    // A payload as the packer lays it out: folder entries and the files below them.
    EXPECT_EQ(ClashOf({{L"FW_WREN", true}, {L"FW_WREN/plugin", true}, {L"FW_WREN/plugin/x.dll", false},
                       {L"FW_WREN/plugin/y.dll", false}, {L"WREN.xml", false}, {L"Updater/u.exe", false},
                       {L"Updater", true}}),
              L"none");
    EXPECT_EQ(ClashOf({{L"a.txt", false}, {L"a.txt", false}}), L"1 0 a.txt");
    EXPECT_EQ(ClashOf({{L"d/a.txt", false}, {L"d/b.txt", false}, {L"d/A.TXT", false}}), L"2 0 d/a.txt");
    EXPECT_EQ(ClashOf({{L"a\\x.txt", false}, {L"a/x.txt", false}}), L"1 0 a/x.txt");
    // A folder and a file, whether the folder is an entry of its own or only above one.
    EXPECT_EQ(ClashOf({{L"A", true}, {L"a", false}}), L"1 0 A");
    EXPECT_EQ(ClashOf({{L"a", false}, {L"A/x", false}}), L"1 0 a");
    EXPECT_EQ(ClashOf({{L"A/x", false}, {L"b", false}, {L"a", false}}), L"2 0 A");
    EXPECT_EQ(ClashOf({{L"d/x", false}, {L"d/x/y", false}}), L"1 0 d/x");
    // Two spellings of one folder would merge two folders of the payload into one.
    EXPECT_EQ(ClashOf({{L"Logs/a", false}, {L"LOGS/b", false}}), L"1 0 Logs");
    EXPECT_EQ(ClashOf({{L"Logs", true}, {L"logs", true}}), L"1 0 Logs");
    // The same folder spelled the same way is one folder, however often it is named.
    EXPECT_EQ(ClashOf({{L"d", true}, {L"d", true}, {L"d/x", false}}), L"none");
}

// The system's upper-case table covers every script, which towupper in the C locale does not;
// ordinal comparison maps one unit to one unit, so "ß" stays apart from "SS".
TEST(FindEntryClash, ComparesLettersAsTheSystemDoes) {
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        bool clash;
    } cases[] = {
        {L"\u00e4.txt", L"\u00c4.txt", true},                    // a umlaut
        {L"\u03c3\u03c4.log", L"\u03a3\u03a4.log", true},        // Greek
        {L"\u0434\u0430\u043d\u043d\u044b\u0435", L"\u0414\u0410\u041d\u041d\u042b\u0415", true},  // Cyrillic
        {L"\uff41", L"\uff21", true},                            // full-width a
        {L"\u00e9.txt", L"e.txt", false},
        {L"stra\u00dfe", L"STRASSE", false},
        {L"a.txt", L"a.txt2", false},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> names = {c.a, c.b};
        EntryClash clash;
        EXPECT_EQ(FindEntryClash(names, {false, false}, clash), c.clash) << c.a << L" " << c.b;
    }
}

// Only names that the path rules pass on unchanged are created inside an open folder; the
// rest keep going through the whole path, which trims, refuses or maps them as before.
TEST(IsPlainFileName, TakesOnlyNamesThePathRulesLeaveAlone) {
    const wchar_t* plain[] = {
        L"x.txt", L"WREN.xml", L".hidden", L"..x", L"a b", L"na\u00efve \u2603.txt", L"CONFIG.SYS", L"COM0", L"LPT10",
    };
    for (const wchar_t* name : plain) EXPECT_TRUE(IsPlainFileName(name)) << name;
    const wchar_t* other[] = {
        L"", L".", L"..", L"x.", L"x ", L"x. .", L"a:b", L"a*b", L"a?b", L"a\"b", L"a<b", L"a>b", L"a|b",
        L"a/b", L"a\\b", L"a\x01" L"b", L"CON", L"nul.txt", L"Com1.log", L"LPT9", L"con .txt", L"AUX",
        L"COM\u00b2", L"lpt\u00b3.txt", L"CONIN$", L"conout$.log",
    };
    for (const wchar_t* name : other) EXPECT_FALSE(IsPlainFileName(name)) << name;
}

TEST(UnsafeNameText, NamesTheCharactersAndKeepsTheLogLineWhole) {
    EXPECT_EQ(ReservedCharactersOf(L"a?b*c?\td\x01"), std::wstring(L"?*\t\x01"));
    EXPECT_EQ(ReservedCharactersOf(L"plain/name.txt"), std::wstring());
    EXPECT_EQ(PrintableEntryName(L"FW_WREN/nul.txt"), std::wstring(L"FW_WREN/nul.txt"));
    EXPECT_EQ(PrintableEntryName(L"a\tb\r\nc\x7f"), std::wstring(L"a\\x09b\\x0d\\x0ac\\x7f"));
    EXPECT_EQ(PrintableEntryName(L"COM\u00b9 \u2603"), std::wstring(L"COM\\u00b9 \\u2603"));
}
