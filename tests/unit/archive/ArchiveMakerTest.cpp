// The archive maker's own outcomes; what lands inside the zip is checked by an independent
// reader in tests/e2e/test_archive.py.
#include <gtest/gtest.h>

#include "archive/DosTime.h"
#include "archive/FWZip.h"
#include "archive/WrapperArchive.h"
#include "foundation/FileUtility.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

TEST(ArchiveMaker, AnArchiveThatDidNotOpenPacksNothing) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"a.log", "text"));
    const std::wstring path = dir / L"missing-folder\\a.zip";
    WREN::ArchiveMaker archive(FWZipOpen(path, APPEND_STATUS_CREATE), path);
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(archive.Pack(dir / L"a.log", L""), 0);
    EXPECT_TRUE(archive.Close());
    EXPECT_FALSE(FileExists(path));
}

TEST(ArchiveMaker, APatternWithoutMatchesGivesZeroAndOneTraceLine) {
    TempDir dir;
    WREN::ArchiveMaker archive(FWZipOpen(dir / L"a.zip", APPEND_STATUS_CREATE), dir / L"a.zip");
    ASSERT_TRUE(archive.IsOpen());
    LogCapture log;
    EXPECT_EQ(archive.Pack(dir / L"*.nothing", L"Plugin/Log"), 0);
    ASSERT_EQ(CountLines(log, ""), 1u) << log.Text();
    EXPECT_TRUE(Logged(log, "[.] Failed 2 enumerating " + WideToAnsi(dir / L"*.nothing") + "[")) << log.Text();
}

TEST(ArchiveMaker, AFolderTheLastPartMatchesIsNeverReadAsAFile) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"a.log", "text"));
    ASSERT_TRUE(CreateDirectoryRecursive(dir / L"b.log", false));
    WREN::ArchiveMaker archive(FWZipOpen(dir / L"x.zip", APPEND_STATUS_CREATE), dir / L"x.zip");
    LogCapture log;
    EXPECT_EQ(archive.Pack(dir / L"*.log", L"P/Log"), 1);
    EXPECT_EQ(CountLines(log, "FWZipAdd() failed"), 0u) << log.Text();
    ASSERT_EQ(archive.Entries().size(), 1u);
    EXPECT_EQ(archive.Entries()[0].path, L"P/Log/a.log");
    EXPECT_TRUE(archive.Close());
}

TEST(DosTimeOfFile, IsTheLastWriteTimeInLocalTime) {
    TempDir dir;
    const std::wstring path = dir / L"a.log";
    ASSERT_TRUE(WriteFileBytes(path, "text"));
    SYSTEMTIME local = {};
    local.wYear = 2019, local.wMonth = 6, local.wDay = 15, local.wHour = 10, local.wMinute = 20, local.wSecond = 31;
    SYSTEMTIME utc;
    FILETIME written;
    ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    ASSERT_TRUE(::SystemTimeToFileTime(&utc, &written));
    {
        HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &written));
        ::CloseHandle(h);
    }
    // DOS time keeps seconds in steps of two.
    const unsigned long expected = ((2019 - 1980) << 25) | (6 << 21) | (15 << 16) | (10 << 11) | (20 << 5) | (31 / 2);
    EXPECT_EQ(DosTimeOfFile(path), expected);
    EXPECT_EQ(DosTimeOfFile(dir / L"missing.log"), 0ul);
}

}  // namespace
