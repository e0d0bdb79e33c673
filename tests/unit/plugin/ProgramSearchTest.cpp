// Where a plug-in's program is looked for: its own folder, the system folders, the absolute
// folders of PATH, and never the tool's own folder or the current folder.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "foundation/FileUtility.h"
#include "process/ProgramSearch.h"
#include "support/TempDir.h"

namespace {

ProgramSearchPlaces Places() {
    ProgramSearchPlaces places;
    places.pluginFolder = L"C:\\Work\\FW_WREN";
    places.systemFolders = {L"C:\\Windows\\system32", L"C:\\Windows"};
    // The tool lies in Downloads and was started from the user's folder; both are in PATH here,
    // written differently, beside relative entries that would follow the current folder.
    places.pathVariable =
        L"c:\\downloads\\;.;bin;\\rooted;C:relative;\"C:\\Program Files\\Tools\";;C:/Users/Me;D:\\Bin\\;\\\\srv\\share";
    places.excludedFolders = {L"C:\\Downloads", L"C:\\Users\\me"};
    return places;
}

IsFileFn Files(const std::vector<const wchar_t*>& paths) {
    std::set<std::wstring> lower;
    for (const wchar_t* path : paths) lower.insert(ToLower(path));
    return [lower](const std::wstring& path) { return lower.count(ToLower(path)) > 0; };
}

TEST(ProgramSearch, FoldersArePluginThenSystemThenAbsolutePathEntriesOutsideTheToolsFolders) {
    const std::vector<std::wstring> expected = {L"C:\\Work\\FW_WREN", L"C:\\Windows\\system32", L"C:\\Windows",
                                                L"C:\\Program Files\\Tools", L"D:\\Bin\\", L"\\\\srv\\share"};
    EXPECT_EQ(expected, ProgramSearchFolders(Places()));
}

TEST(ProgramSearch, FindsTheFirstFolderThatHoldsTheProgram) {
    struct Case {
        const wchar_t* name;
        std::vector<const wchar_t*> files;
        const wchar_t* found;  // empty: nothing to start
    };
    const Case cases[] = {
        // The plug-in's own copy wins over the system's.
        {L"regedit.exe", {L"C:\\Work\\FW_WREN\\regedit.exe", L"C:\\Windows\\regedit.exe"},
         L"C:\\Work\\FW_WREN\\regedit.exe"},
        // A copy planted where the tool lies, or in the current folder, is never taken.
        {L"regedit.exe", {L"C:\\Downloads\\regedit.exe", L"C:\\Users\\Me\\regedit.exe", L"C:\\Windows\\regedit.exe"},
         L"C:\\Windows\\regedit.exe"},
        {L"regedit.exe", {L"C:\\Windows\\regedit.exe", L"C:\\Windows\\system32\\regedit.exe"},
         L"C:\\Windows\\system32\\regedit.exe"},
        {L"regedit.exe", {L"C:\\Downloads\\regedit.exe", L"C:\\Users\\Me\\regedit.exe", L"C:\\Work\\regedit.exe"}, L""},
        {L"tool.exe", {L"D:\\Bin\\tool.exe", L"\\\\srv\\share\\tool.exe"}, L"D:\\Bin\\tool.exe"},
        {L"tool.exe", {L"\\\\srv\\share\\tool.exe"}, L"\\\\srv\\share\\tool.exe"},
        // Without an extension: the name as given, then with ".exe", folder by folder.
        {L"regedit", {L"C:\\Windows\\regedit.exe"}, L"C:\\Windows\\regedit.exe"},
        {L"regedit", {L"C:\\Windows\\system32\\regedit", L"C:\\Windows\\system32\\regedit.exe"},
         L"C:\\Windows\\system32\\regedit"},
        {L"regedit", {L"C:\\Windows\\regedit", L"C:\\Windows\\system32\\regedit.exe"},
         L"C:\\Windows\\system32\\regedit.exe"},
        // A name with an extension of its own gets no ".exe".
        {L"tool.com", {L"C:\\Windows\\tool.com.exe"}, L""},
        // A name with a folder is never searched for.
        {L"sub\\tool.exe", {L"C:\\Windows\\sub\\tool.exe"}, L""},
        {L"sub\\tool", {L"C:\\Work\\FW_WREN\\sub\\tool.exe"}, L"C:\\Work\\FW_WREN\\sub\\tool.exe"},
        {L"C:\\Apps\\tool", {L"C:\\Apps\\tool.exe", L"C:\\Windows\\tool.exe"}, L"C:\\Apps\\tool.exe"},
        {L"C:tool.exe", {L"C:\\Windows\\tool.exe"}, L""},
        {L"", {L"C:\\Windows\\x"}, L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::wstring(c.found), FindPluginProgram(c.name, Places(), Files(c.files))) << c.name;

    // Without a plug-in folder a relative name has nowhere to be: never the current folder.
    ProgramSearchPlaces noFolder = Places();
    noFolder.pluginFolder.clear();
    EXPECT_EQ(L"", FindPluginProgram(L"sub\\tool.exe", noFolder, Files({L"sub\\tool.exe"})));
}

TEST(ProgramSearch, AnotherSpellingOfTheToolsFolderIsStillPassedOver) {
    TempDir dir;
    const std::wstring tool = dir / L"Downloaded Support Tools";
    ASSERT_TRUE(::CreateDirectoryW(tool.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"x").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((dir / L"other").c_str(), nullptr));
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_GT(::GetShortPathNameW(tool.c_str(), shortName, MAX_PATH), 0u);
    ASSERT_NE(std::wstring(shortName), tool);  // an 8.3 name of its own

    ProgramSearchPlaces places;
    places.pluginFolder = dir / L"plugin";
    places.excludedFolders = {tool};
    places.resolveFolder = &FolderIdentity;
    std::wstring forward = tool;
    for (wchar_t& c : forward)
        if (c == L'\\') c = L'/';
    for (const std::wstring& spelling : {tool + L"\\.", dir / L"x\\..\\Downloaded Support Tools", std::wstring(shortName),
                                         forward + L"/", ToLower(tool) + L"\\.\\", L"\\\\?\\" + tool,
                                         L"\\\\.\\" + tool, L"\\\\?\\" + std::wstring(shortName)}) {
        places.pathVariable = spelling + L";" + (dir / L"other");
        const std::vector<std::wstring> expected = {places.pluginFolder, dir / L"other"};
        EXPECT_EQ(expected, ProgramSearchFolders(places)) << WideToAnsi(spelling);
    }
}

TEST(ProgramSearch, ThisSystemsRegeditIsFoundAndAFolderOfThatNameIsPassedOver) {
    TempDir dir;
    ASSERT_TRUE(::CreateDirectoryW((dir / L"regedit.exe").c_str(), nullptr));
    // Planted in the current folder, which is not searched.
    ASSERT_TRUE(::CreateDirectoryW((dir / L"cwd").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(dir / L"cwd\\regedit.exe", "MZ"));
    ScopedCurrentDir inside(dir / L"cwd");

    const std::wstring found = ResolvePluginProgram(L"regedit.exe", dir.Path());
    wchar_t system[MAX_PATH] = {}, windows[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    EXPECT_TRUE(found == std::wstring(system) + L"\\regedit.exe" || found == std::wstring(windows) + L"\\regedit.exe")
        << WideToAnsi(found);
    EXPECT_TRUE(ResolvePluginProgram(L"NoSuchProgram.exe", dir.Path()).empty());
}

}  // namespace
