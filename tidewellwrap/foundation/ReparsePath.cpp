#include "foundation/ReparsePath.h"

DWORD FileAttributesOf(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

std::wstring FirstReparsePoint(const std::wstring& base, const std::wstring& relative, const AttributesFn& attributes) {
    std::wstring path = base;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = relative.size();
        const std::wstring element = relative.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == L".") continue;
        path += L"\\" + element;
        const DWORD found = attributes(path);
        if (found == INVALID_FILE_ATTRIBUTES) return std::wstring();
        if (found & FILE_ATTRIBUTE_REPARSE_POINT) return path;
    }
    return std::wstring();
}
