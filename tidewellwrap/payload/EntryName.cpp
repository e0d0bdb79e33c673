#include "payload/EntryName.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <unordered_set>

#include "foundation/FileUtility.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool IsReservedCharacter(wchar_t c) { return c < 0x20 || std::wcschr(L"<>\"|?*", c) != nullptr; }

// Windows drops trailing dots and blanks from a path component, so ".. " and "..." can
// name the parent folder as well as "..".
bool NamesParent(const std::wstring& component) {
    size_t dots = 0;
    for (wchar_t c : component) {
        if (c == L'.') ++dots;
        else if (c != L' ') return false;
    }
    return dots >= 2;
}

std::vector<std::wstring> Components(const std::wstring& name) {
    std::vector<std::wstring> components;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        components.push_back(name.substr(start, end - start));
        if (end == name.size()) return components;
        start = end + 1;
    }
}

EntryNameFault CheckComponent(const std::wstring& component) {
    if (component.empty()) return EntryNameFault::EmptyComponent;
    if (component.back() == L'.' || component.back() == L' ') return EntryNameFault::TrailingDotOrSpace;
    if (component.find(L':') != std::wstring::npos) return EntryNameFault::Stream;
    for (wchar_t c : component)
        if (IsReservedCharacter(c)) return EntryNameFault::ReservedCharacter;
    if (IsDosDeviceName(component)) return EntryNameFault::DeviceName;
    return EntryNameFault::None;
}

// Orders paths as the system compares them without case: each UTF-16 unit through the
// system's upper-case table, then ordinally. The same comparison for every pair, so it is a
// strict weak order.
struct IgnoreCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_LESS_THAN;
    }
};

}  // namespace

EntryNameFault CheckEntryName(const std::wstring& name) {
    if (!name.empty() && IsSeparator(name[0])) return EntryNameFault::LeavesDestination;
    // "C:x" is relative to drive C's current folder; Windows takes any character before the
    // colon as a drive letter.
    if (name.size() >= 2 && name[1] == L':') return EntryNameFault::LeavesDestination;
    const std::vector<std::wstring> components = Components(name);
    for (const std::wstring& component : components)
        if (NamesParent(component)) return EntryNameFault::LeavesDestination;
    for (const std::wstring& component : components) {
        const EntryNameFault fault = CheckComponent(component);
        if (fault != EntryNameFault::None) return fault;
    }
    return EntryNameFault::None;
}

const char* DescribeEntryNameFault(EntryNameFault fault) {
    switch (fault) {
    case EntryNameFault::None: return "none";
    case EntryNameFault::LeavesDestination: return "absolute, drive, UNC or \"..\"";
    case EntryNameFault::EmptyComponent: return "an empty file or folder name";
    case EntryNameFault::TrailingDotOrSpace: return "a trailing dot or space, which Windows drops";
    case EntryNameFault::DeviceName: return "a device name";
    case EntryNameFault::Stream: return "a colon, which names a stream";
    case EntryNameFault::ReservedCharacter: return "a character Windows does not allow in a name";
    }
    return "unknown";
}

std::wstring ReservedCharactersOf(const std::wstring& name) {
    std::wstring found;
    for (wchar_t c : name)
        if (IsReservedCharacter(c) && found.find(c) == std::wstring::npos) found += c;
    return found;
}

std::wstring PrintableEntryName(const std::wstring& name) {
    std::wstring shown;
    for (wchar_t c : name) {
        if (c >= 0x20 && c < 0x7F) {
            shown += c;
            continue;
        }
        static const wchar_t kHex[] = L"0123456789abcdef";
        const int digits = c < 0x80 ? 2 : 4;
        shown += c < 0x80 ? L"\\x" : L"\\u";
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) shown += kHex[(c >> shift) & 0xF];
    }
    return shown;
}

bool FindEntryClash(const std::vector<std::wstring>& names, const std::vector<bool>& isFolder, EntryClash& clash) {
    std::map<std::wstring, size_t, IgnoreCaseLess> seen;  // path, in its first spelling -> entry
    std::unordered_set<std::wstring> folders;             // spellings of the folders in seen
    // False when path meets an earlier entry's path or folder that is not this same folder.
    auto record = [&](const std::wstring& path, size_t entry, bool folder) {
        if (folder && folders.count(path) != 0) return true;
        const auto placed = seen.emplace(path, entry);
        if (placed.second) {
            if (folder) folders.insert(path);
            return true;
        }
        clash = EntryClash{entry, placed.first->second, placed.first->first};
        return false;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        std::wstring path = names[i];
        for (wchar_t& c : path)
            if (c == L'\\') c = L'/';
        for (size_t slash = path.find(L'/'); slash != std::wstring::npos; slash = path.find(L'/', slash + 1))
            if (!record(path.substr(0, slash), i, true)) return true;
        if (!record(path, i, isFolder[i])) return true;
    }
    return false;
}

bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
    if (FirstRefusedFileNameCharacter(name) != L'\0') return false;
    return !IsDosDeviceName(name);
}

bool WithinWin32PathLimit(size_t fullPathLength) { return fullPathLength < MAX_PATH; }
