#pragma once
// Sets the current user's Internet settings the way WinHTTP reads them (the binary
// DefaultConnectionSettings value) and puts the old value back afterwards.
#include <windows.h>

#include <string>
#include <vector>

constexpr DWORD kIEDirect = 1;
constexpr DWORD kIEProxy = 2;
constexpr DWORD kIEScript = 4;

class ScopedIEProxySettings {
public:
    ScopedIEProxySettings();
    ~ScopedIEProxySettings();
    ScopedIEProxySettings(const ScopedIEProxySettings&) = delete;
    ScopedIEProxySettings& operator=(const ScopedIEProxySettings&) = delete;

    bool Set(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& scriptUrl);

private:
    bool m_bHadValue = false;
    std::vector<BYTE> m_saved;
};
