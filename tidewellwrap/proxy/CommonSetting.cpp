#include "proxy/CommonSetting.h"

#include <cwctype>
#include <exception>
#include <string>

#include "proxy/KeyValueRepository.h"

namespace {

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

}  // namespace

bool IsFileWritingAllowed() {
    try {
        PlainKeyValueRepository settings;
        // A missing or damaged file forbids nothing.
        if (!settings.Load(L"commonsetting.dat")) return true;
        std::wstring value;
        if (!settings.GetValue(L"NoFileWriting", value)) return true;
        return !EqualsIgnoringCase(value, L"true");
    } catch (const std::exception&) {
        return true;
    }
}
