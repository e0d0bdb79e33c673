/*
 * Turns the text of size and count limits into numbers, and byte counts back into text for people.
 * Both parsers share one overflow-checked digit reader that starts at the first character, so
 * leading blanks and signs are refused, and they set their output only on success.
 */
#include "config/CollectLimits.h"

#include <cstdio>
#include <cwctype>

namespace WREN {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Digits from pos on into value; false when there are none or the value passes limit.
bool ReadDigits(const std::wstring& text, size_t& pos, uint64_t limit, uint64_t& value) {
    const size_t start = pos;
    value = 0;
    for (; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - L'0');
        // Tested before multiplying, so value cannot wrap. With limit 36500 and value 3650, a next
        // digit 0 passes (3650 > 3650 is false), but 1 fails (3650 > 3649).
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return pos > start;
}

}  // namespace

bool ParseSizeLimit(const std::wstring& text, SizeLimit& size) {
    size_t pos = 0;
    uint64_t value = 0;
    if (!ReadDigits(text, pos, UINT64_MAX, value) || value == 0) return false;
    const size_t digitsEnd = pos;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    // "500" and "500 MB" pass, "500 " does not.
    if (pos == text.size() && pos != digitsEnd) return false;  // blanks stand only before a unit
    std::wstring unit;
    for (; pos < text.size(); ++pos) unit += static_cast<wchar_t>(std::towupper(text[pos]));
    unsigned shift = 0;
    if (unit == L"KB")
        shift = 10;
    else if (unit == L"MB")
        shift = 20;
    else if (unit == L"GB")
        shift = 30;
    else if (!unit.empty())
        return false;
    // Refuses a value whose shift would lose high bits.
    if (shift && value > (UINT64_MAX >> shift)) return false;
    size.bytes = value << shift;
    // Built from the number, so "0500mb" reads "500 MB".
    size.text = std::to_string(value);
    if (shift) size.text += " " + std::string(unit.begin(), unit.end());
    return true;
}

bool ParseCountLimit(const std::wstring& text, uint32_t max, uint32_t& value) {
    size_t pos = 0;
    uint64_t read = 0;
    if (!ReadDigits(text, pos, max, read) || pos != text.size() || read == 0) return false;
    value = static_cast<uint32_t>(read);
    return true;
}

std::string SizeText(uint64_t bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at GB, so 2^41 bytes give "2048.0 GB". Rounding comes after the unit is chosen:
    // 1048575 bytes give "1024.0 KB".
    while (unit + 1 < sizeof(kUnits) / sizeof(kUnits[0]) && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace WREN
