#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "7zTypes.h"
#include "payload/Extract7z.h"
#include "support/TempDir.h"
#include "TinyArchives.h"

namespace {

std::string Bytes(const unsigned char* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

TEST(Extract7z, ExtractsNestedAndEmptyEntries) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"n.7z", Bytes(kNestedArchive, sizeof(kNestedArchive))));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"out").c_str(), nullptr));

    ASSERT_EQ(Extract7z(dir / L"n.7z", dir / L"out"), kExtract7zOk);
    EXPECT_TRUE(IsFolder(dir / L"out\\a\\b"));
    EXPECT_EQ(ReadFileBytes(dir / L"out\\a\\b\\c.txt"), "hello\n");
    EXPECT_TRUE(Exists(dir / L"out\\e"));
    EXPECT_EQ(ReadFileBytes(dir / L"out\\e"), "");
}

// A file already in the destination is replaced, as before.
TEST(Extract7z, ReplacesAFileAlreadyThere) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"n.7z", Bytes(kNestedArchive, sizeof(kNestedArchive))));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"out").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"out\\a").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"out\\a\\b").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(dir / L"out\\a\\b\\C.TXT", "an older and longer content"));

    ASSERT_EQ(Extract7z(dir / L"n.7z", dir / L"out"), kExtract7zOk);
    EXPECT_EQ(ReadFileBytes(dir / L"out\\a\\b\\c.txt"), "hello\n");
}

// a/x.txt and a/X.txt are one file to Windows: whichever were written last would win, so the
// archive is refused before anything is written.
TEST(Extract7z, RefusesTwoEntriesThatWindowsOpensAsOneFile) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"r.7z", Bytes(kRepeatedNameArchive, sizeof(kRepeatedNameArchive))));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"out").c_str(), nullptr));

    EXPECT_EQ(Extract7z(dir / L"r.7z", dir / L"out"), kExtract7zUnsafeName);
    EXPECT_FALSE(Exists(dir / L"out\\a"));
}

TEST(Extract7z, ReturnsItsErrorCodes) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"n.7z", Bytes(kNestedArchive, sizeof(kNestedArchive))));
    ASSERT_TRUE(WriteFileBytes(dir / L"plain.txt", "not an archive at all"));
    ASSERT_TRUE(WriteFileBytes(dir / L"cut.7z", Bytes(kNestedArchive, sizeof(kNestedArchive) - 40)));
    // A folder where the archive has the file e: the file cannot be created.
    ASSERT_TRUE(::CreateDirectoryW((dir / L"blocked").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"blocked\\e").c_str(), nullptr));

    EXPECT_EQ(Extract7z(dir / L"missing.7z", dir.Path()), kExtract7zCannotOpen);
    EXPECT_EQ(Extract7z(dir / L"plain.txt", dir.Path()), SZ_ERROR_NO_ARCHIVE);
    EXPECT_NE(Extract7z(dir / L"cut.7z", dir.Path()), kExtract7zOk);
    EXPECT_EQ(Extract7z(dir / L"n.7z", dir / L"blocked"), kExtract7zOutputFailed);
}

TEST(Extract7z, RefusesAnArchiveWithAnUnsafeNameBeforeWritingAnything) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"u.7z", Bytes(kUnsafeArchive, sizeof(kUnsafeArchive))));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"work").c_str(), nullptr));

    EXPECT_EQ(Extract7z(dir / L"u.7z", dir / L"work"), kExtract7zUnsafeName);
    EXPECT_FALSE(Exists(dir / L"x"));
    EXPECT_FALSE(Exists(dir / L"work\\ok.txt"));
}
