// Collect patterns: splitting, matching one part, and the walk through a folder tree.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/CollectWalk.h"
#include "support/LogText.h"

namespace {

using WREN::FolderItem;
using WREN::FoundFile;

TEST(SplitCollectPattern, TheLeadingPartsWithoutWildcardsAreTheFixedFolder) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* fixed;
        std::vector<std::wstring> parts;
    } const cases[] = {
        {L"Z:\\w\\p/Logs/*.log", L"Z:\\w\\p\\Logs", {L"*.log"}},
        {L"Z:\\w\\p/Logs/**/*.log", L"Z:\\w\\p\\Logs", {L"**", L"*.log"}},
        {L"Z:\\w\\p/Logs/*/x?.log", L"Z:\\w\\p\\Logs", {L"*", L"x?.log"}},
        {L"Z:\\w\\p/../internal/a.log", L"Z:\\w\\p\\..\\internal", {L"a.log"}},
        {L"Z:\\w\\p/a/*/b/./c//*.txt", L"Z:\\w\\p\\a", {L"*", L"b", L"c", L"*.txt"}},
        {L"x.log", L"", {L"x.log"}},
        {L"*\\x.log", L"", {L"*", L"x.log"}},
        {L"C:/*.log", L"C:\\", {L"*.log"}},
        {L"/*.log", L"\\", {L"*.log"}},
        {L"\\\\srv\\share\\*.log", L"\\\\srv\\share", {L"*.log"}},
        {L"Z:\\w\\p/Logs/", L"Z:\\w\\p\\Logs", {L""}},
    };
    for (const Case& c : cases) {
        const WREN::CollectPattern split = WREN::SplitCollectPattern(c.pattern);
        EXPECT_EQ(split.fixed, c.fixed) << c.pattern;
        EXPECT_EQ(split.parts, c.parts) << c.pattern;
    }
}

TEST(MatchPatternPart, StarAndQuestionMarkInAnyCase) {
    struct Case {
        const wchar_t* part;
        const wchar_t* name;
        bool matches;
    } const cases[] = {
        {L"*.log", L"a.log", true},      {L"*.log", L"A.LOG", true},     {L"*.log", L"a.log1", false},
        {L"*.log", L".log", true},       {L"x?.log", L"x1.log", true},   {L"x?.log", L"x.log", false},
        {L"*", L"anything", true},       {L"*.*", L"noextension", true}, {L"a*b*c", L"aXbYbZc", true},
        {L"a*b*c", L"aXbYcZ", false},    {L"app.log", L"APP.log", true}, {L"app.log", L"app.lo", false},
        {L"**", L"x", true},             {L"?", L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WREN::MatchPatternPart(c.part, c.name), c.matches) << c.part << L" " << c.name;
}

// A folder tree in memory: folder path -> items.
struct FakeTree {
    std::map<std::wstring, std::vector<FolderItem>> folders;

    void File(const std::wstring& folder, const std::wstring& name, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
        folders[folder].push_back(FolderItem{name, attributes, 1, {}});
    }
    void Folder(const std::wstring& folder, const std::wstring& name, DWORD extra = 0) {
        folders[folder].push_back(FolderItem{name, FILE_ATTRIBUTE_DIRECTORY | extra, 0, {}});
        folders[folder + L"\\" + name];
    }
    WREN::ListFolderFn Lister() const {
        return [this](const std::wstring& folder, std::vector<FolderItem>& items, DWORD& error) {
            const auto found = folders.find(folder);
            if (found == folders.end()) {
                error = ERROR_PATH_NOT_FOUND;
                return false;
            }
            items = found->second;
            return true;
        };
    }
};

std::vector<std::wstring> Relatives(const std::vector<FoundFile>& found) {
    std::vector<std::wstring> names;
    for (const FoundFile& file : found) names.push_back(file.relative);
    return names;
}

// L\x.log, L\a\y.log, L\a\b\c\deep.log, L\a\b\c\deep.txt, L\sub.log\ (a folder), L\link (a
// link to a folder holding z.log).
FakeTree LogTree() {
    FakeTree tree;
    tree.File(L"L", L"x.log");
    tree.Folder(L"L", L"a");
    tree.Folder(L"L", L"sub.log");
    tree.File(L"L\\sub.log", L"in.log");
    tree.Folder(L"L", L"link", FILE_ATTRIBUTE_REPARSE_POINT);
    tree.File(L"L\\link", L"z.log");
    tree.File(L"L\\a", L"y.log");
    tree.Folder(L"L\\a", L"b");
    tree.Folder(L"L\\a\\b", L"c");
    tree.File(L"L\\a\\b\\c", L"deep.log");
    tree.File(L"L\\a\\b\\c", L"deep.txt");
    // A file link (to anything on the machine) and a device name are never opened.
    tree.File(L"L\\a", L"planted.log", FILE_ATTRIBUTE_REPARSE_POINT);
    tree.File(L"L\\a", L"CON.log");
    return tree;
}

TEST(FindCollectFiles, DoubleStarReachesEveryDepthKeepsTheFoldersAndNeverEntersALink) {
    const FakeTree tree = LogTree();
    LogCapture log;
    const std::vector<FoundFile> found = WREN::FindCollectFiles(L"L/**/*.log", tree.Lister());
    EXPECT_EQ(Relatives(found),
              (std::vector<std::wstring>{L"x.log", L"a/y.log", L"a/b/c/deep.log", L"sub.log/in.log"}));
    EXPECT_EQ(found[2].localPath, L"L\\a\\b\\c\\deep.log");
    EXPECT_EQ(CountLines(log, "Collect: L\\link is a junction or link, not followed"), 1u) << log.Text();
    EXPECT_EQ(CountLines(log, "Collect: L\\a\\planted.log is a link, not followed"), 1u) << log.Text();
    EXPECT_EQ(CountLines(log, "Collect: L\\a\\CON.log is a device name to Windows, skipped"), 1u) << log.Text();
}

TEST(FindCollectFiles, WildcardsInFolderPartsAndFilesOnlyInTheLastPart) {
    const FakeTree tree = LogTree();
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> relatives;
    } const cases[] = {
        // A folder the last part matches is never read as a file.
        {L"L/*", {L"x.log"}},
        {L"L/*.log", {L"x.log"}},
        {L"L/*/*.log", {L"a/y.log", L"sub.log/in.log"}},
        {L"L/?/b/*/*", {L"a/b/c/deep.log", L"a/b/c/deep.txt"}},
        {L"L/**/**/deep.txt", {L"a/b/c/deep.txt"}},  // each file once however it is reached
        {L"L/a/b/**/*.txt", {L"c/deep.txt"}},
        {L"L/nowhere/**/*.log", {}},
        {L"L/", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Relatives(WREN::FindCollectFiles(c.pattern, tree.Lister())), c.relatives) << c.pattern;
}

TEST(FindCollectFiles, APathTooLongToOpenIsSkippedAndTheRestGoesOn) {
    FakeTree tree;
    const std::wstring longName(258, L'n');
    tree.File(L"L", L"short.log");
    tree.File(L"L", longName + L".log");
    tree.Folder(L"L", longName);
    tree.File(L"L\\" + longName, L"x.log");
    LogCapture log;
    DWORD error = 1;
    EXPECT_EQ(Relatives(WREN::FindCollectFiles(L"L/**/*.log", tree.Lister(), &error)),
              (std::vector<std::wstring>{L"short.log"}));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(CountLines(log, "too long a path to open, skipped"), 2u) << log.Text();
    // The fixed folder's own listing error is handed back, not logged.
    EXPECT_TRUE(WREN::FindCollectFiles(L"M/*.log", tree.Lister(), &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
