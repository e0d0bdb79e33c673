#include "plugin/WerJournal.h"

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "plugin/WerSettings.h"

namespace {

constexpr const wchar_t* kKeyExisted = L"KeyExisted";
constexpr const wchar_t* kValueNames[] = {L"DumpFolder", L"DumpType"};

std::wstring EntryPath(const std::wstring& exeName) { return std::wstring(kWerJournalKey) + L"\\" + exeName; }

bool WriteRaw(HKEY key, const wchar_t* name, const RegRawValue& value) {
    return ::RegSetValueExW(key, name, 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size())) ==
           ERROR_SUCCESS;
}

// Makes the program's LocalDumps key hold exactly what the journal entry recorded.
void PutBack(HKEY entry, const std::wstring& exeName) {
    const std::wstring dumpsKey = std::wstring(kLocalDumpsKey) + exeName;
    DWORD existed = 0, size = sizeof(existed);
    ::RegQueryValueExW(entry, kKeyExisted, nullptr, nullptr, reinterpret_cast<BYTE*>(&existed), &size);
    if (!existed) {
        const LONG deleted = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, dumpsKey.c_str());
        APP_LOG(LOG_NOTICE, "RecoverWer() removed %S left by an interrupted run (%ld)", dumpsKey.c_str(), deleted);
        return;
    }
    UniqueRegKey dumps;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, dumpsKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, dumps.put(), nullptr) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "RecoverWer() Error opening key %S.", dumpsKey.c_str());
        return;
    }
    for (const wchar_t* name : kValueNames) {
        if (auto original = ReadRawValue(entry, name))
            (void)WriteRaw(dumps.get(), name, *original);
        else
            ::RegDeleteValueW(dumps.get(), name);
    }
    APP_LOG(LOG_NOTICE, "RecoverWer() put back %S as an interrupted run found it", dumpsKey.c_str());
}

}  // namespace

std::optional<RegRawValue> ReadRawValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    if (::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return RegRawValue{type, std::move(data)};
}

bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original) {
    const std::wstring path = EntryPath(exeName);
    // An entry of an interrupted run is older than this step's view and stays authoritative.
    UniqueRegKey entry;
    DWORD disposition = 0;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, entry.put(), &disposition) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "EnableWer() cannot record the previous settings under %S", path.c_str());
        return false;
    }
    if (disposition == REG_OPENED_EXISTING_KEY) return true;

    const DWORD existed = original.keyExisted ? 1 : 0;
    bool written = ::RegSetValueExW(entry.get(), kKeyExisted, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&existed),
                                    sizeof(existed)) == ERROR_SUCCESS;
    if (original.dumpFolder) written = WriteRaw(entry.get(), L"DumpFolder", *original.dumpFolder) && written;
    if (original.dumpType) written = WriteRaw(entry.get(), L"DumpType", *original.dumpType) && written;
    if (!written) APP_LOG(LOG_ERROR, "EnableWer() cannot record the previous settings under %S", path.c_str());
    return written;
}

void ClearWerJournal(const std::wstring& exeName) { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EntryPath(exeName).c_str()); }

void RecoverInterruptedWer() {
    UniqueRegKey journal;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWerJournalKey, 0, KEY_READ, journal.put()) != ERROR_SUCCESS) return;

    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (::RegEnumKeyExW(journal.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    for (const std::wstring& exeName : names) {
        UniqueRegKey entry;
        if (::RegOpenKeyExW(journal.get(), exeName.c_str(), 0, KEY_READ, entry.put()) != ERROR_SUCCESS) continue;
        PutBack(entry.get(), exeName);
        entry.reset();
        ClearWerJournal(exeName);
    }
}
