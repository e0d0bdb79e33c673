/*
 * Sends the crash-dump registry calls through one process-wide table of replaceable functions. The
 * table is looked up at each call, so a new scope takes effect at once. Functions that take a path
 * add the root and the 64-bit view first, so a replacement sees the final access mask. The table
 * has no lock of its own: swap it only while no other thread uses it.
 */
#include "plugin/WerRegistry.h"

namespace {

WerRegistryCalls& Installed() {
    // Filled with the system's calls on first use, be that a registry call or a scope.
    static WerRegistryCalls calls = SystemWerRegistryCalls();
    return calls;
}

}  // namespace

WerRegistryCalls SystemWerRegistryCalls() {
    WerRegistryCalls calls;
    calls.open = [](HKEY root, const wchar_t* path, REGSAM access, HKEY* key) {
        return ::RegOpenKeyExW(root, path, 0, access, key);
    };
    calls.create = [](HKEY root, const wchar_t* path, REGSAM access, HKEY* key, DWORD* disposition) {
        return ::RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, disposition);
    };
    // RegDeleteKeyW cannot name a view.
    calls.deleteKey = [](HKEY root, const wchar_t* path, REGSAM view) { return ::RegDeleteKeyExW(root, path, view, 0); };
    calls.setValue = [](HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
        return ::RegSetValueExW(key, name, 0, type, data, size);
    };
    calls.deleteValue = [](HKEY key, const wchar_t* name) { return ::RegDeleteValueW(key, name); };
    return calls;
}

WerRegistryScope::WerRegistryScope(WerRegistryCalls calls) : m_previous(std::move(Installed())) {
    Installed() = std::move(calls);
}

// Scopes must end in reverse order: with B made inside A, ending A first would leave A's table
// installed once B ends.
WerRegistryScope::~WerRegistryScope() { Installed() = std::move(m_previous); }

LSTATUS WerOpenKey(const std::wstring& path, REGSAM access, UniqueRegKey& key) {
    return Installed().open(HKEY_LOCAL_MACHINE, path.c_str(), access | kWerView, key.put());
}

LSTATUS WerCreateKey(const std::wstring& path, REGSAM access, UniqueRegKey& key, DWORD* disposition) {
    return Installed().create(HKEY_LOCAL_MACHINE, path.c_str(), access | kWerView, key.put(), disposition);
}

LSTATUS WerDeleteKey(const std::wstring& path) {
    return Installed().deleteKey(HKEY_LOCAL_MACHINE, path.c_str(), kWerView);
}

bool WerKeyExists(const std::wstring& path) {
    UniqueRegKey key;
    // Any failed open gives false, a denied one as much as a missing key.
    return WerOpenKey(path, KEY_READ, key) == ERROR_SUCCESS;
}

LSTATUS WerSetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
    return Installed().setValue(key, name, type, data, size);
}

LSTATUS WerDeleteValue(HKEY key, const wchar_t* name) { return Installed().deleteValue(key, name); }
