#include "archive/ZipEntryName.h"

#include <vector>

#include <zlib.h>

#include "foundation/Utf8.h"

namespace {

void PutLittleEndian(std::string& out, unsigned long value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool IsAscii(const std::wstring& text) {
    for (wchar_t c : text)
        if (c > 0x7F) return false;
    return true;
}

}  // namespace

std::string UnicodePathField(const std::string& stored, const std::string& utf8) {
    std::string field;
    PutLittleEndian(field, kUnicodePathFieldId, 2);
    PutLittleEndian(field, static_cast<unsigned long>(1 + 4 + utf8.size()), 2);
    field.push_back(1);
    const uLong crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(stored.data()),
                            static_cast<uInt>(stored.size()));
    PutLittleEndian(field, crc, 4);
    field += utf8;
    return field;
}

ZipEntryName MakeZipEntryName(const std::wstring& name, UINT codePage) {
    ZipEntryName result;
    if (IsAscii(name)) {
        result.stored.assign(name.begin(), name.end());
        return result;
    }
    // No best fit: "ö" must not quietly become "o" and meet another file's name; what does not
    // fit becomes the replacement character and the extra field keeps the true name.
    const char replacement[2] = {kReplacementChar, 0};
    BOOL usedDefault = FALSE;
    const int length = static_cast<int>(name.size());
    // Code pages such as UTF-7 refuse the default-character arguments: those convert without them.
    const bool takesDefault = codePage != CP_UTF7 && codePage != CP_UTF8;
    const DWORD flags = takesDefault ? WC_NO_BEST_FIT_CHARS : 0;
    const int needed = ::WideCharToMultiByte(codePage, flags, name.data(), length, nullptr, 0,
                                             takesDefault ? replacement : nullptr, takesDefault ? &usedDefault : nullptr);
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed));
        if (::WideCharToMultiByte(codePage, flags, name.data(), length, buffer.data(), needed,
                                  takesDefault ? replacement : nullptr, takesDefault ? &usedDefault : nullptr) > 0)
            result.stored.assign(buffer.begin(), buffer.end());
    }
    if (result.stored.empty()) {
        for (wchar_t c : name) result.stored.push_back(c <= 0x7F ? static_cast<char>(c) : kReplacementChar);
        usedDefault = TRUE;
    }
    result.replaced = usedDefault != FALSE;
    const std::string utf8 = WideToUtf8(name);
    // The field's size is 16 bits; a name that long is refused by every file system anyway.
    if (utf8.size() <= 0xFFFF - 5) result.extra = UnicodePathField(result.stored, utf8);
    return result;
}
