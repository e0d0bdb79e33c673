// Entry names that stay distinct when two collected files share a name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "archive/WrapperArchive.h"

namespace {

TEST(DistinctEntryName, AFreeNameStaysAndATakenOneGainsTheFilesOwnFolders) {
    std::set<std::wstring> taken;
    const auto isTaken = [&taken](const std::wstring& name) { return taken.count(WREN::EntryKey(name)) != 0; };
    const auto pack = [&](const std::wstring& folder, const std::wstring& local) {
        const std::wstring name = WREN::DistinctEntryName(folder, local, isTaken);
        taken.insert(WREN::EntryKey(name));
        return name;
    };
    EXPECT_EQ(pack(L"tool/Log", L"W\\tool\\a\\x.log"), L"tool/Log/x.log");
    EXPECT_EQ(pack(L"tool/Log", L"W\\tool\\b\\x.log"), L"tool/Log/b/x.log");
    EXPECT_EQ(pack(L"tool/Log", L"W\\other/b/X.LOG"), L"tool/Log/other/b/X.LOG");  // case does not make it free
    EXPECT_EQ(pack(L"tool/Log", L"y.log"), L"tool/Log/y.log");
    EXPECT_EQ(pack(L"tool/Log", L"y.log"), L"tool/Log/y.log~2");  // no folder left to tell them apart
    EXPECT_EQ(pack(L"", L"W\\Tidewell.log"), L"Tidewell.log");
    // A parent reference or a drive never becomes part of a name.
    EXPECT_EQ(pack(L"tool/Log", L"C:\\..\\x.log"), L"tool/Log/x.log~2");
}

}  // namespace
