#pragma once
// Every registry change to the crash-dump keys and their journal, and every open of them by
// path, goes through here, in the 64-bit view. On 64-bit Windows the 32-bit tool would
// otherwise be redirected to WOW6432Node, while Windows Error Reporting, a 64-bit program
// there, reads LocalDumps in the 64-bit view; the journal stays in the same view so that the
// record and the key it describes are always found together (also by a 64-bit build).
// 32-bit Windows ignores the flag. Reads on an open key keep the view it was opened in.
#include <windows.h>
#include <functional>
#include <string>

#include "foundation/UniqueHandle.h"

inline constexpr REGSAM kWerView = KEY_WOW64_64KEY;

// The calls that reach the registry, replaceable while a WerRegistryScope lives (tests watch
// the access masks, or cut a step off at one of its changes). The defaults are the system's.
struct WerRegistryCalls {
    std::function<LSTATUS(HKEY root, const wchar_t* path, REGSAM access, HKEY* key)> open;
    std::function<LSTATUS(HKEY root, const wchar_t* path, REGSAM access, HKEY* key, DWORD* disposition)> create;
    std::function<LSTATUS(HKEY root, const wchar_t* path, REGSAM view)> deleteKey;
    std::function<LSTATUS(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size)> setValue;
    std::function<LSTATUS(HKEY key, const wchar_t* name)> deleteValue;
};
WerRegistryCalls SystemWerRegistryCalls();

class WerRegistryScope {
public:
    explicit WerRegistryScope(WerRegistryCalls calls);
    ~WerRegistryScope();
    WerRegistryScope(const WerRegistryScope&) = delete;
    WerRegistryScope& operator=(const WerRegistryScope&) = delete;

private:
    WerRegistryCalls m_previous;
};

// path is below HKEY_LOCAL_MACHINE; access gets the view added.
LSTATUS WerOpenKey(const std::wstring& path, REGSAM access, UniqueRegKey& key);
// Creates the key (and the missing keys above it) or opens it, non-volatile.
LSTATUS WerCreateKey(const std::wstring& path, REGSAM access, UniqueRegKey& key, DWORD* disposition = nullptr);
// Deletes a key that has no subkeys (values go with it).
LSTATUS WerDeleteKey(const std::wstring& path);
bool WerKeyExists(const std::wstring& path);
LSTATUS WerSetValue(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size);
LSTATUS WerDeleteValue(HKEY key, const wchar_t* name);
