#include "payload/EntryName.h"

#include <cwchar>

#include "foundation/FileUtility.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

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

}  // namespace

bool IsSafeEntryName(const std::wstring& name) {
    if (!name.empty() && IsSeparator(name[0])) return false;
    // A colon in the first component is a drive ("C:x" is relative to C:'s current folder).
    const size_t firstEnd = name.find_first_of(L"/\\");
    if (name.substr(0, firstEnd).find(L':') != std::wstring::npos) return false;

    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (NamesParent(name.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
    for (wchar_t c : name)
        if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) return false;
    return !IsDosDeviceName(name);
}
