/*
 * Turns a collect pattern into the list of files it matches. FindCollectFiles splits the pattern
 * into a fixed folder and parts, then a Walk recurses from that folder, matching one part per
 * level and letting "**" span several. Folder contents come only through the listing function
 * passed in, for which ListFolder is the real file system's version. The walk's sets of seen and
 * refused paths are shared by the whole recursion, so a path reached twice is neither returned nor
 * counted twice.
 */
#include "archive/CollectWalk.h"

#include <cwctype>
#include <set>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

namespace WREN {

namespace {

bool HasWildcard(const std::wstring& part) { return part.find_first_of(L"*?") != std::wstring::npos; }

bool IsFolder(const FolderItem& item) { return (item.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool IsReparsePoint(const FolderItem& item) { return (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// An empty folder gives the bare name, since a leading "\" would point at the drive's root. A root
// such as "C:\" already ends in its separator.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    if (folder.back() == L'\\') return folder + name;
    return folder + L"\\" + name;
}

std::wstring JoinRelative(const std::wstring& relative, const std::wstring& name) {
    return relative.empty() ? name : relative + L"/" + name;
}

// Keeps references to the pattern and the listing function, so both must outlive it. One object
// serves one walk, as its results and sets are never cleared.
class Walk {
public:
    Walk(const CollectPattern& pattern, const ListFolderFn& list) : m_pattern(pattern), m_list(list) {}

    void Run() { Visit(m_pattern.fixed, std::wstring(), 0); }
    std::vector<FoundFile>& Found() { return m_found; }
    DWORD ListError() const { return m_listError; }
    size_t Skipped() const { return m_refused.size(); }

private:
    // Lists a folder once per visit; a folder that cannot be listed is logged (unless it is the
    // fixed folder, whose absence only means the pattern matched nothing).
    bool List(const std::wstring& folder, std::vector<FolderItem>& items, bool quiet) {
        DWORD error = 0;
        // Only the listing sees "."; the folder itself stays empty, so the paths built from it
        // remain bare names.
        if (m_list(folder.empty() ? std::wstring(L".") : folder, items, error)) return true;
        if (quiet) m_listError = error;
        // With "**" the same folder can be listed again for a later part, so only the first
        // failure is logged.
        if (!quiet && m_refused.insert(folder).second)
            APP_LOG(LOG_WARNING, "Collect: folder %S cannot be listed (error %lu), skipped", folder.c_str(), error);
        return false;
    }

    // Whether the walk may go into sub (a folder found in a listing).
    bool MayEnter(const std::wstring& sub, const FolderItem& item) {
        if (IsReparsePoint(item)) {
            if (m_refused.insert(sub).second)
                APP_LOG(LOG_WARNING, "Collect: %S is a junction or link, not followed", sub.c_str());
            return false;
        }
        // Listing needs room for "\*" after the folder.
        if (sub.size() + 2 > kLongestOpenablePath) {
            // With MAX_PATH at 260 the limit is 259, so a folder of 257 characters is entered and
            // one of 258 is refused.
            if (m_refused.insert(sub).second)
                APP_LOG(LOG_WARNING, "Collect: folder %S is too long a path to open, skipped", sub.c_str());
            return false;
        }
        return true;
    }

    // Matches parts[index] against the items of folder. Each recursive call either moves to the
    // next part or goes one folder deeper, and the last part never recurses, so index stays within
    // parts. relative grows alongside folder and is empty only at the fixed folder, which is how a
    // listing failure there is told from one further down.
    void Visit(const std::wstring& folder, const std::wstring& relative, size_t index) {
        const std::vector<std::wstring>& parts = m_pattern.parts;
        const std::wstring& part = parts[index];
        const bool last = index + 1 == parts.size();
        std::vector<FolderItem> items;
        if (!List(folder, items, relative.empty())) return;
        if (last) {
            for (const FolderItem& item : items) {
                // The name is tested before the refusals below, so links, device names and long
                // paths that the pattern does not match are neither logged nor counted as skipped.
                if (IsFolder(item) || !MatchPatternPart(part, item.name)) continue;
                const std::wstring path = Join(folder, item.name);
                // A link planted among the logs would have this administrator's run read any
                // file of the machine into the archive.
                if (IsReparsePoint(item)) {
                    if (m_refused.insert(path).second)
                        APP_LOG(LOG_WARNING, "Collect: %S is a link, not followed", path.c_str());
                    continue;
                }
                // Opening CON.log opens the console, whose read waits for the keyboard.
                if (IsDosDeviceName(item.name)) {
                    if (m_refused.insert(path).second)
                        APP_LOG(LOG_WARNING, "Collect: %S is a device name to Windows, skipped", path.c_str());
                    continue;
                }
                if (path.size() > kLongestOpenablePath) {
                    if (m_refused.insert(path).second)
                        APP_LOG(LOG_WARNING, "Collect: %S is too long a path to open, skipped", path.c_str());
                    continue;
                }
                if (!m_seen.insert(path).second) continue;
                m_found.push_back(FoundFile{path, JoinRelative(relative, item.name), item.size, item.modified});
            }
            return;
        }
        if (part == L"**") {
            // Handing this same folder to the next part first puts its files ahead of those in its
            // sub-folders.
            Visit(folder, relative, index + 1);  // no folder at all
            for (const FolderItem& item : items) {
                if (!IsFolder(item)) continue;
                const std::wstring sub = Join(folder, item.name);
                // index stays on "**", so it can take in further folders. For {"**", "*.log"} and
                // a folder a\b, a is visited with "**", which tries "*.log" in a and then goes on
                // to b in the same way.
                if (MayEnter(sub, item)) Visit(sub, JoinRelative(relative, item.name), index);
            }
            return;
        }
        for (const FolderItem& item : items) {
            if (!IsFolder(item) || !MatchPatternPart(part, item.name)) continue;
            const std::wstring sub = Join(folder, item.name);
            if (MayEnter(sub, item)) Visit(sub, JoinRelative(relative, item.name), index + 1);
        }
    }

    const CollectPattern& m_pattern;
    const ListFolderFn& m_list;
    std::vector<FoundFile> m_found;
    DWORD m_listError = 0;
    std::set<std::wstring> m_seen;     // "**/**" reaches a file by more than one way
    std::set<std::wstring> m_refused;  // each refused file or folder is logged and counted once
};

}  // namespace

CollectPattern SplitCollectPattern(const std::wstring& pattern) {
    CollectPattern split;
    // The parts after the fixed folder begin at the first part holding a wildcard, or at the
    // last part (the file part).
    size_t fixedEnd = std::wstring::npos;  // the separator that ends the fixed folder
    size_t start = 0;
    for (;;) {
        const size_t end = pattern.find_first_of(L"\\/", start);
        const std::wstring part = pattern.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (end == std::wstring::npos || HasWildcard(part)) {
            fixedEnd = start == 0 ? std::wstring::npos : start - 1;
            break;
        }
        start = end + 1;
    }
    std::wstring rest;
    if (fixedEnd == std::wstring::npos) {
        rest = pattern;
    } else {
        split.fixed = PatternForDisplay(pattern.substr(0, fixedEnd));
        // "C:\x" keeps its root: "C:" alone would name the drive's current folder.
        if (split.fixed.empty() || (split.fixed.size() == 2 && split.fixed[1] == L':')) split.fixed += L'\\';
        rest = pattern.substr(fixedEnd + 1);
    }
    size_t pos = 0;
    for (;;) {
        const size_t end = rest.find_first_of(L"\\/", pos);
        const std::wstring part = rest.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        // An empty or "." folder part names the folder it stands in.
        if (end == std::wstring::npos || (!part.empty() && part != L".")) split.parts.push_back(part);
        if (end == std::wstring::npos) break;
        pos = end + 1;
    }
    return split;
}

bool MatchPatternPart(const std::wstring& part, const std::wstring& name) {
    if (part == L"*.*" || part == L"*") return !name.empty();
    // Iterative match with one backtracking point per "*".
    size_t p = 0, n = 0, star = std::wstring::npos, resume = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a "*" is first tried as matching nothing. On a
        // later mismatch it takes one more character and matching restarts after it. For "a*b" and
        // "aXbYb", the first b matches but leaves "Yb" over, so the "*" grows until it covers
        // "XbY" and the final b matches.
        if (p < part.size() && part[p] == L'*') {
            star = p++;
            resume = n;
        } else if (p < part.size() &&
                   (part[p] == L'?' || std::towupper(part[p]) == std::towupper(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::wstring::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < part.size() && part[p] == L'*') ++p;
    // Trailing "*" may match nothing, but any other part text left over means the name was too
    // short.
    return p == part.size();
}

std::wstring PatternForDisplay(const std::wstring& pattern) {
    std::wstring shown = pattern;
    for (wchar_t& c : shown)
        if (c == L'/') c = L'\\';
    return shown;
}

std::vector<FoundFile> FindCollectFiles(const std::wstring& pattern, const ListFolderFn& list, DWORD* listError,
                                        size_t* skipped) {
    if (listError) *listError = 0;
    if (skipped) *skipped = 0;
    const CollectPattern split = SplitCollectPattern(pattern);
    // Visit indexes parts without a check, so an empty list must not reach it.
    if (split.parts.empty() || split.parts.back().empty()) return {};
    Walk walk(split, list);
    walk.Run();
    if (listError) *listError = walk.ListError();
    if (skipped) *skipped = walk.Skipped();
    // Found returns a reference, so without the move the whole list would be copied.
    return std::move(walk.Found());
}

bool ListFolder(const std::wstring& folder, std::vector<FolderItem>& items, DWORD& error) {
    // back() needs a non-empty folder; the walk ensures this by passing "." for the current one.
    const std::wstring query = folder.back() == L'\\' ? folder + L"*" : folder + L"\\*";
    WIN32_FIND_DATAW found;
    UniqueFind find(::FindFirstFileW(query.c_str(), &found));
    if (!find) {
        error = ::GetLastError();
        return false;
    }
    // FindFirstFileW has already filled in the first entry, so it is handled before asking for the
    // next.
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderItem item;
        item.name = name;
        item.attributes = found.dwFileAttributes;
        item.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        item.modified = found.ftLastWriteTime;
        items.push_back(std::move(item));
    } while (::FindNextFileW(find.get(), &found));
    return true;
}

}  // namespace WREN
