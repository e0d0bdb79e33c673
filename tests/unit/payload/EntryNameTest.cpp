#include <gtest/gtest.h>

#include "payload/EntryName.h"

TEST(IsSafeEntryName, KeepsNamesBelowTheDestination) {
    const wchar_t* safe[] = {
        L"WREN.xml", L"FW_WREN/plugin/x.dll", L"a\\b\\c.txt", L"..x", L"x..", L"a/..b/c",
        L"a/./b", L"na\u00efve \u2603.txt", L"a b/c d", L"a/b:stream",
    };
    for (const wchar_t* name : safe) EXPECT_TRUE(IsSafeEntryName(name)) << name;
}

TEST(IsSafeEntryName, RefusesAbsoluteDriveUncAndParentNames) {
    const wchar_t* unsafe[] = {
        L"../x", L"..\\x", L"..", L"a/../../x", L"a\\..\\..\\x", L"a/..", L"a/.. /x",
        L"a/.../x", L"/x", L"\\x", L"C:\\x", L"C:/x", L"C:x", L"c:", L"\\\\server\\share\\x",
        L"//server/share/x", L"\\\\?\\C:\\x", L"\\\\.\\PhysicalDrive0",
    };
    for (const wchar_t* name : unsafe) EXPECT_FALSE(IsSafeEntryName(name)) << name;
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
    };
    for (const wchar_t* name : other) EXPECT_FALSE(IsPlainFileName(name)) << name;
}
