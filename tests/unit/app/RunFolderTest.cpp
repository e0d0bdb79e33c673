// Which earlier archives the results folder keeps.
#include <gtest/gtest.h>

#include "app/RunFolder.h"

namespace {

TEST(ResultsToDrop, KeepsTheNewestRunsWithBothFilesOfASealedRun) {
    const std::vector<std::wstring> names = {
        L"2026.01.01-1000.00_G.zip", L"2026.01.02-1000.00_G.zip", L"2026.01.02-1000.00_G.zip.p7m",
        L"2026.01.03-1000.00_G_case.zip", L"notes.txt", L"2025.12.31-2359.59_G.zip.p7m",
    };
    EXPECT_EQ(ResultsToDrop(names, 2), (std::vector<std::wstring>{L"2025.12.31-2359.59_G.zip.p7m",
                                                                  L"2026.01.01-1000.00_G.zip"}));
    EXPECT_TRUE(ResultsToDrop(names, 20).empty());
    EXPECT_EQ(ResultsToDrop(names, 0).size(), 5u);  // everything but the file that is no archive
}

}  // namespace
