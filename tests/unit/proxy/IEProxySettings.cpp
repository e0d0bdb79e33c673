#include "IEProxySettings.h"

#include "foundation/UniqueHandle.h"

namespace {

const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kValue[] = L"DefaultConnectionSettings";

void AppendDword(std::vector<BYTE>& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

void AppendText(std::vector<BYTE>& out, const std::string& text) {
    AppendDword(out, static_cast<DWORD>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

UniqueRegKey OpenConnections() {
    UniqueRegKey key;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.put(),
                      nullptr);
    return key;
}

}  // namespace

ScopedIEProxySettings::ScopedIEProxySettings() {
    UniqueRegKey key = OpenConnections();
    DWORD size = 0, type = 0;
    if (key && ::RegQueryValueExW(key.get(), kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        m_saved.resize(size);
        m_bHadValue = ::RegQueryValueExW(key.get(), kValue, nullptr, &type, m_saved.data(), &size) == ERROR_SUCCESS;
    }
}

ScopedIEProxySettings::~ScopedIEProxySettings() {
    UniqueRegKey key = OpenConnections();
    if (!key) return;
    if (m_bHadValue)
        ::RegSetValueExW(key.get(), kValue, 0, REG_BINARY, m_saved.data(), static_cast<DWORD>(m_saved.size()));
    else
        ::RegDeleteValueW(key.get(), kValue);
}

bool ScopedIEProxySettings::Set(DWORD flags, const std::string& proxy, const std::string& bypass,
                                const std::string& scriptUrl) {
    std::vector<BYTE> data;
    AppendDword(data, 0x46);
    AppendDword(data, 0);  // change counter: Wine reads the settings only when it is 0
    AppendDword(data, flags);
    AppendText(data, proxy);
    AppendText(data, bypass);
    AppendText(data, scriptUrl);
    data.resize(data.size() + 32, 0);
    UniqueRegKey key = OpenConnections();
    return key && ::RegSetValueExW(key.get(), kValue, 0, REG_BINARY, data.data(),
                                   static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}
