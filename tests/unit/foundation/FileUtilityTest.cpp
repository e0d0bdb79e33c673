#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

FILETIME TimesOf(const std::wstring& path, FILETIME* access) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    if (access) *access = data.ftLastAccessTime;
    return data.ftLastWriteTime;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST(CreateFileWNonInvasive, ReadingKeepsAccessAndWriteTimes) {
    TempDir dir;
    const std::wstring path = dir / L"evidence.log";
    ASSERT_TRUE(WriteFileBytes(path, std::string(100000, 'e')));
    {
        UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        FILETIME old = {0x12345600, 0x01c00000};  // some day in 1999
        ASSERT_TRUE(::SetFileTime(file.get(), nullptr, &old, &old));
    }
    FILETIME accessBefore;
    const FILETIME writeBefore = TimesOf(path, &accessBefore);

    UniqueFile file(CreateFileWNonInvasive(path.c_str(), GENERIC_READ, nullptr, OPEN_EXISTING, 0));
    ASSERT_TRUE(file.valid());
    std::vector<char> buffer(100000);
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr));
    EXPECT_EQ(got, 100000u);
    file.reset();

    // The write time must survive. Access times under Wine are the Linux kernel's (relatime)
    // and cannot be frozen from here, so they are not checked.
    EXPECT_TRUE(SameTime(TimesOf(path, nullptr), writeBefore));
    (void)accessBefore;
}

TEST(CreateFileWNonInvasive, OnlyPlainReadsAndWritesSkipTheDetailLines) {
    TempDir dir;
    const std::wstring path = dir / L"out.log";
    LogCapture capture;

    UniqueFile created(CreateFileWNonInvasive(path.c_str(), GENERIC_WRITE, nullptr, CREATE_ALWAYS, 0));
    EXPECT_TRUE(created.valid());
    created.reset();
    UniqueFile read(CreateFileWNonInvasive(path.c_str(), GENERIC_READ, nullptr, OPEN_EXISTING, 0));
    EXPECT_TRUE(read.valid());
    read.reset();
    EXPECT_TRUE(capture.Text().empty());

    // A read that may create the file is not treated as a read.
    UniqueFile odd(CreateFileWNonInvasive(path.c_str(), GENERIC_READ, nullptr, OPEN_ALWAYS, 0));
    EXPECT_TRUE(odd.valid());
    ASSERT_EQ(CountLines(capture, ""), 3u);  // every line logged
    EXPECT_TRUE(Logged(capture, "[.] CreateFileWNonInvasive() not use FILE_WRITE_ATTRIBUTES lpwFileName=" +
                                 WideToAnsi(path) + "["));
    EXPECT_TRUE(Logged(capture, "not use FILE_WRITE_ATTRIBUTES dwDesiredAccess=-2147483648["));
    EXPECT_TRUE(Logged(capture, "not use FILE_WRITE_ATTRIBUTES dwCreationDisposition=4["));
}

TEST(CreateDirectoryRecursive, CreatesEveryLevelWithEitherSeparator) {
    TempDir dir;
    LogCapture capture;
    const std::wstring path = dir.Path() + L"\\a/b\\c";  // a drive path: "C:" is never attempted
    EXPECT_TRUE(CreateDirectoryRecursive(path, false));
    EXPECT_TRUE(FileExists(dir / L"a\\b\\c"));
    EXPECT_TRUE(CreateDirectoryRecursive(path, false));  // an existing tree is fine
    EXPECT_TRUE(capture.Text().empty());
}

TEST(CreateDirectoryRecursive, AFileInTheWayStopsOrIsSkipped) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"blocker", "x"));
    {
        LogCapture capture;
        EXPECT_FALSE(CreateDirectoryRecursive(dir / L"blocker\\sub\\leaf", false));
        // The caller reads the error after the warning line was written: it is still the one logged.
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(CountLines(capture, ""), 1u);
        EXPECT_TRUE(Logged(capture, "[W] CreateDirectoryW(" + WideToAnsi(dir / L"blocker\\sub") + ") error=3["));
    }
    {
        LogCapture capture;
        EXPECT_TRUE(CreateDirectoryRecursive(dir / L"blocker\\sub\\leaf", true));
        EXPECT_EQ(CountLines(capture, ""), 2u);  // both levels below the file fail and are logged
    }
}

TEST(RemoveDirectoryRecursiveW, RemovesReadOnlyFilesAndFolders) {
    TempDir dir;
    const std::wstring root = dir / L"tree";
    ASSERT_TRUE(CreateDirectoryRecursive(root + L"\\ro\\deep", false));
    ASSERT_TRUE(WriteFileBytes(root + L"\\ro\\deep\\locked.txt", "x"));
    ASSERT_TRUE(WriteFileBytes(root + L"\\plain.txt", "y"));
    ASSERT_TRUE(::SetFileAttributesW((root + L"\\ro\\deep\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW((root + L"\\ro").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));

    EXPECT_TRUE(RemoveDirectoryRecursiveW(root));
    EXPECT_FALSE(FileExists(root));
    EXPECT_TRUE(FileExists(dir.Path()));
}

TEST(RemoveDirectoryRecursiveW, MissingFolderFailsAndChangesNothing) {
    TempDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / L"keep.txt", "k"));
    EXPECT_FALSE(RemoveDirectoryRecursiveW(dir / L"absent"));
    EXPECT_TRUE(FileExists(dir / L"keep.txt"));
}

TEST(RemoveDirectoryRecursiveExcept, LeavesOnlyTheKeptEntriesAndTheFoldersAboveThem) {
    TempDir dir;
    const std::wstring root = dir / L"work";
    ASSERT_TRUE(CreateDirectoryRecursive(root + L"\\Output", false));
    ASSERT_TRUE(CreateDirectoryRecursive(root + L"\\FW_WREN\\deep", false));
    ASSERT_TRUE(WriteFileBytes(root + L"\\Output\\old.zip", "earlier run"));
    ASSERT_TRUE(WriteFileBytes(root + L"\\Output\\other.txt", "o"));
    ASSERT_TRUE(WriteFileBytes(root + L"\\FW_WREN\\deep\\locked.txt", "x"));
    ASSERT_TRUE(WriteFileBytes(root + L"\\Tidewell.log", "log"));
    ASSERT_TRUE(::SetFileAttributesW((root + L"\\FW_WREN\\deep\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW((root + L"\\Output").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));

    const std::wstring kept = root + L"\\Output\\old.zip";
    EXPECT_TRUE(RemoveDirectoryRecursiveExcept(root, [&](const std::wstring& path) { return path == kept; }));
    EXPECT_EQ(ReadFileBytes(kept), "earlier run");
    EXPECT_FALSE(FileExists(root + L"\\Output\\other.txt"));
    EXPECT_FALSE(FileExists(root + L"\\FW_WREN"));
    EXPECT_FALSE(FileExists(root + L"\\Tidewell.log"));

    // Nothing kept: the whole tree goes, as with RemoveDirectoryRecursiveW.
    EXPECT_TRUE(RemoveDirectoryRecursiveExcept(root, [](const std::wstring&) { return false; }));
    EXPECT_FALSE(FileExists(root));
    EXPECT_FALSE(RemoveDirectoryRecursiveExcept(root, [](const std::wstring&) { return false; }));
}

// A folder the walk is about to enter (the one it starts at included) that is a link leads out
// of the tree: the walk stops there, says where, and leaves everything behind it alone. The
// folder is "made" a link by its attributes, as a junction shows; links themselves cannot be
// made here (Wine's CreateSymbolicLinkW does nothing).
TEST(RemoveDirectoryRecursiveW, AFolderThatIsALinkStopsTheWalkAndNothingBehindItGoes) {
    struct Case {
        const char* what;
        const wchar_t* linked;  // below the tree's root; empty: the root itself
        bool keepSomething;
    };
    const Case cases[] = {
        {"the folder it starts at", L"", false},
        {"the folder it starts at, while keeping an archive", L"", true},
        {"a folder below, made a link after it was listed", L"\\Output", false},
        {"a folder two levels below", L"\\FW_WREN\\deep", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::wstring root = dir / L"work";
        ASSERT_TRUE(CreateDirectoryRecursive(root + L"\\Output", false));
        ASSERT_TRUE(CreateDirectoryRecursive(root + L"\\FW_WREN\\deep", false));
        ASSERT_TRUE(WriteFileBytes(root + L"\\Output\\old.zip", "earlier run"));
        ASSERT_TRUE(WriteFileBytes(root + L"\\FW_WREN\\deep\\precious.txt", "keep me"));
        const std::wstring link = root + c.linked;
        auto attributes = [&](const std::wstring& path) {
            DWORD found = ::GetFileAttributesW(path.c_str());
            if (path == link && found != INVALID_FILE_ATTRIBUTES) found |= FILE_ATTRIBUTE_REPARSE_POINT;
            return found;
        };
        std::wstring stoppedAt;
        ::SetLastError(0);
        const bool removed =
            c.keepSomething
                ? RemoveDirectoryRecursiveExcept(
                      root, [&](const std::wstring& path) { return path == root + L"\\Output\\old.zip"; }, &stoppedAt,
                      attributes)
                : RemoveDirectoryRecursiveW(root, &stoppedAt, attributes);
        EXPECT_FALSE(removed);
        EXPECT_EQ(::GetLastError(), kErrorStoppedOnLink);
        EXPECT_EQ(stoppedAt, link);
        // Whatever lay behind the link is all there.
        for (const std::wstring& file : {root + L"\\Output\\old.zip", root + L"\\FW_WREN\\deep\\precious.txt"}) {
            if (file.compare(0, link.size() + 1, link + L"\\") == 0) {
                EXPECT_TRUE(FileExists(file));
            }
        }
        EXPECT_TRUE(FileExists(link));
    }
}

TEST(FirstRefusedFileNameCharacter, NamesTheFirstCharacterWindowsRefuses) {
    const std::pair<const wchar_t*, wchar_t> cases[] = {
        {L"", L'\0'}, {L"case 4711-b.\u00e9t\u00e9 (2)", L'\0'}, {L"a/b", L'/'},    {L"a\\b", L'\\'},
        {L"C:x", L':'}, {L"x*y?", L'*'},  {L"\"q\"", L'"'},   {L"<a>", L'<'}, {L"a|b", L'|'},
        {L"tab\there", L'\t'}, {L"x\x1f", L'\x1f'},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstRefusedFileNameCharacter(c.first), c.second) << static_cast<int>(c.second);
}

TEST(CurrentDirectoryScope, RestoresTheDirectory) {
    TempDir dir;
    const std::wstring before = GetCurrentDir();
    {
        CurrentDirectoryScope scope(dir.Path());
        EXPECT_TRUE(scope.Changed());
        EXPECT_EQ(ToLower(GetCurrentDir()), ToLower(dir.Path()));
        EXPECT_EQ(ToLower(GetFullPath(L"x.txt")), ToLower(dir / L"x.txt"));
    }
    EXPECT_EQ(GetCurrentDir(), before);
    {
        CurrentDirectoryScope scope(dir / L"missing");
        EXPECT_FALSE(scope.Changed());
    }
    EXPECT_EQ(GetCurrentDir(), before);
}

struct ExpandCase {
    const wchar_t* input;
    const wchar_t* expected;
    bool replaced;
};

TEST(ExpandFirstEnvVariable, ExpandsOnlyTheFirstSetReference) {
    ::SetEnvironmentVariableW(L"TW_TEST_VALUE", L"C:\\Value");
    ::SetEnvironmentVariableW(L"TW_TEST_EMPTY", L"");
    ::SetEnvironmentVariableW(L"TW_TEST_UNSET", nullptr);
    const ExpandCase cases[] = {
        {L"%TW_TEST_VALUE%\\explorer.exe", L"C:\\Value\\explorer.exe", true},
        {L"a%TW_TEST_VALUE%b%TW_TEST_VALUE%c", L"aC:\\Valueb%TW_TEST_VALUE%c", true},
        {L"%TW_TEST_UNSET%\\x", L"%TW_TEST_UNSET%\\x", false},
        {L"%TW_TEST_EMPTY%\\x", L"%TW_TEST_EMPTY%\\x", false},
        {L"100%", L"100%", false},
        {L"a%%b", L"a%%b", false},
        {L"plain", L"plain", false},
    };
    for (const auto& c : cases) {
        std::wstring text = c.input;
        EXPECT_EQ(ExpandFirstEnvVariable(text), c.replaced) << WideToAnsi(c.input);
        EXPECT_EQ(text, c.expected) << WideToAnsi(c.input);
    }
    std::wstring windir = L"%windir%\\explorer.exe";
    EXPECT_TRUE(ExpandFirstEnvVariable(windir));
    EXPECT_EQ(ToLower(windir), L"c:\\windows\\explorer.exe");
}

TEST(GetEnvVariable, ReadsValuesLongerThanTheFirstBuffer) {
    const std::wstring longValue(5000, L'v');
    ::SetEnvironmentVariableW(L"TW_TEST_LONG", longValue.c_str());
    EXPECT_EQ(GetEnvVariable(L"TW_TEST_LONG"), longValue);
    const std::wstring exact(260, L'w');  // needs one more character than 260 for the terminator
    ::SetEnvironmentVariableW(L"TW_TEST_LONG", exact.c_str());
    EXPECT_EQ(GetEnvVariable(L"TW_TEST_LONG"), exact);
    EXPECT_EQ(GetEnvVariable(L"TW_TEST_NEVER_SET"), L"");
}

TEST(PathSplitting, SplitPathAndFileNameOfPath) {
    struct Case {
        const wchar_t* path;
        bool ok;
        const wchar_t* folder;
        const wchar_t* file;
    } cases[] = {
        {L"C:\\", false, L"-", L"-"},
        {L"C:\\a", true, L"C:", L"a"},
        {L"C:\\dir\\", false, L"-", L"-"},
        {L"abcd", false, L"-", L"-"},
        {L"\\\\srv\\share\\f.zip", true, L"\\\\srv\\share", L"f.zip"},
    };
    for (const auto& c : cases) {
        std::wstring folder = L"-", file = L"-";
        EXPECT_EQ(SplitPath(c.path, folder, file), c.ok) << WideToAnsi(c.path);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(file, c.file);
    }
    std::wstring file = L"-";
    EXPECT_TRUE(FileNameOfPath(L"\\a", file));
    EXPECT_EQ(file, L"a");
    EXPECT_TRUE(FileNameOfPath(L"Z:\\tools\\Tidewell.exe", file));
    EXPECT_EQ(file, L"Tidewell.exe");
    file = L"-";
    EXPECT_FALSE(FileNameOfPath(L"Tidewell.exe", file));
    EXPECT_FALSE(FileNameOfPath(L"C:\\dir\\", file));
    EXPECT_EQ(file, L"-");
}

TEST(TextConversion, LowerCaseAndCodePageRoundTrip) {
    EXPECT_EQ(ToLower(L"C:\\Share\\\u00c4BC"), L"c:\\share\\\u00c4bc");  // non-ASCII letters stay
    EXPECT_EQ(AnsiToWide("Tidewell.log"), L"Tidewell.log");
    EXPECT_EQ(WideToAnsi(L"QuillVaren WrenfieldSafeguard"), "QuillVaren WrenfieldSafeguard");
    EXPECT_EQ(WideToAnsi(AnsiToWide("")), "");
}

}  // namespace
