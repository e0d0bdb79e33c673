#pragma once
// Finding the files a collect pattern names. A pattern is split at "\" and "/"; its leading
// parts without "*" or "?" are its fixed folder, the others are matched below it: "**" as a
// whole part stands for any number of folders (none included), "*" and "?" work in every part,
// and the last part matches files only. Folders that are reparse points (junctions, symbolic
// links, mount points) are never entered, and a path too long to open is skipped; both are
// logged and the walk goes on.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace WREN {

struct CollectPattern {
    std::wstring fixed;               // the fixed folder as written, "/" made "\"; empty: the current folder
    std::vector<std::wstring> parts;  // the matched parts, the file part last (never empty)
};

// Splits a full pattern ("Z:\w\p/Logs/**/*.log" gives "Z:\w\p\Logs" and {"**", "*.log"}).
CollectPattern SplitCollectPattern(const std::wstring& pattern);

// Whether name matches one part: "*" any run of characters, "?" exactly one, letters in any
// case; "*.*" matches every name, as Windows reads it.
bool MatchPatternPart(const std::wstring& part, const std::wstring& name);

// The pattern as a Windows path for messages: "/" made "\".
std::wstring PatternForDisplay(const std::wstring& pattern);

struct FolderItem {
    std::wstring name;
    DWORD attributes = 0;
    uint64_t size = 0;
    FILETIME modified = {};  // last write, UTC
};

struct FoundFile {
    std::wstring localPath;  // fixed folder + "\" + the folders below it + "\" + name
    std::wstring relative;   // the folders below the fixed folder and the name, "/" separated
    uint64_t size = 0;
    FILETIME modified = {};
};

// Lists a folder's items ("." and ".." left out); false (with the system error) when it
// cannot be listed.
using ListFolderFn = std::function<bool(const std::wstring& folder, std::vector<FolderItem>& items, DWORD& error)>;

// Paths of this many characters or more cannot be opened by a program that is not long-path aware.
inline constexpr size_t kLongestOpenablePath = MAX_PATH - 1;

// Every file the pattern matches, in the order found (a folder's files before its sub-folders'),
// each once. *listError: the system error when the fixed folder itself could not be listed;
// *skipped: the files and folders it matched and would not read (links, device names, paths too
// long, folders that cannot be listed), each logged.
std::vector<FoundFile> FindCollectFiles(const std::wstring& pattern, const ListFolderFn& list,
                                        DWORD* listError = nullptr, size_t* skipped = nullptr);

// The real file system's listing (FindFirstFileW over folder + "\*").
bool ListFolder(const std::wstring& folder, std::vector<FolderItem>& items, DWORD& error);

}  // namespace WREN
