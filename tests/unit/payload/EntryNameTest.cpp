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
