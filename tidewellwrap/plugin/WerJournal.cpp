#include "plugin/WerJournal.h"

#include "foundation/Log.h"
#include "plugin/WerSettings.h"

namespace {

constexpr const wchar_t* kKeyExisted = L"KeyExisted";
constexpr const wchar_t* kCreatedFrom = L"CreatedFrom";
constexpr const wchar_t* kDumpFolder = L"DumpFolder";
constexpr const wchar_t* kDumpType = L"DumpType";

std::wstring EntryPath(const std::wstring& exeName) { return std::wstring(kWerJournalKey) + L"\\" + exeName; }

std::wstring ParentPath(const std::wstring& keyPath) {
    const size_t slash = keyPath.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : keyPath.substr(0, slash);
}

bool KeyExists(const std::wstring& path) {
    UniqueRegKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

bool WriteRaw(HKEY key, const wchar_t* name, const RegRawValue& value) {
    return ::RegSetValueExW(key, name, 0, value.type, value.data.data(), static_cast<DWORD>(value.data.size())) ==
           ERROR_SUCCESS;
}

// Deletes the key when it has neither subkeys nor values; false when it stays.
bool DeleteIfEmpty(const std::wstring& path) {
    {
        UniqueRegKey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
        DWORD subKeys = 0, values = 0;
        if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            subKeys != 0 || values != 0)
            return false;
    }
    return ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS;
}

// Puts back one value as recorded: written when it was there, deleted when it was not. A
// record of unknown completeness deletes nothing.
bool PutBackValue(HKEY key, const wchar_t* name, const std::optional<RegRawValue>& original, bool complete,
                  const char* operation, const char* deleteError) {
    if (original) return WriteRaw(key, name, *original);
    if (!complete) return true;
    const LONG deleted = ::RegDeleteValueW(key, name);
    if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return true;
    APP_LOG(LOG_ERROR, deleteError, operation);
    return false;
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

std::wstring LocalDumpsKeyPath(const std::wstring& exeName) { return std::wstring(kLocalDumpsKey) + exeName; }

std::wstring HighestMissingAncestor(const std::wstring& keyPath) {
    std::wstring highest;
    for (std::wstring path = ParentPath(keyPath); !path.empty() && !KeyExists(path); path = ParentPath(path))
        highest = path;
    return highest;
}

void RemoveCreatedAncestors(const std::wstring& keyPath, const std::wstring& createdFrom) {
    if (createdFrom.empty()) return;
    for (std::wstring path = ParentPath(keyPath); path.size() >= createdFrom.size(); path = ParentPath(path)) {
        if (!DeleteIfEmpty(path)) return;
        APP_LOG(LOG_TRACE, "RestoreWer() removed %S, created for the step", path.c_str());
        if (path.size() == createdFrom.size()) return;
    }
}

std::wstring WerStepLockName(const std::wstring& exeName) {
    std::wstring upper = exeName;
    if (!upper.empty()) ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return L"Global\\QV_FW_WREN_WER_" + upper;
}

WerStepLock::WerStepLock(const std::wstring& exeName)
    : m_mutex(::CreateMutexW(nullptr, FALSE, WerStepLockName(exeName).c_str())) {
    if (!m_mutex) return;
    // An abandoned lock belonged to a run that was ended part way: its key is ours to repair.
    const DWORD wait = ::WaitForSingleObject(m_mutex.get(), 0);
    m_bHeld = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

WerStepLock::~WerStepLock() {
    if (m_bHeld) ::ReleaseMutex(m_mutex.get());
}

bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original) {
    const std::wstring path = EntryPath(exeName);
    // A complete record is older than this step's view and stays authoritative. One without
    // KeyExisted was cut off before its key was touched, so this step's view replaces it.
    if (auto recorded = LoadWerJournal(exeName); recorded && recorded->keyExisted) return true;
    (void)::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());

    UniqueRegKey entry;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, entry.put(), nullptr) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "EnableWer() cannot record the previous settings under %S", path.c_str());
        return false;
    }
    bool written = true;
    if (original.dumpFolder) written = WriteRaw(entry.get(), kDumpFolder, *original.dumpFolder) && written;
    if (original.dumpType) written = WriteRaw(entry.get(), kDumpType, *original.dumpType) && written;
    if (!original.createdFrom.empty()) {
        const RegRawValue created{REG_SZ, std::vector<BYTE>(
                                              reinterpret_cast<const BYTE*>(original.createdFrom.c_str()),
                                              reinterpret_cast<const BYTE*>(original.createdFrom.c_str() +
                                                                            original.createdFrom.size() + 1))};
        written = WriteRaw(entry.get(), kCreatedFrom, created) && written;
    }
    // Written last: its presence says the record is complete.
    const DWORD existed = original.keyExisted.value_or(true) ? 1 : 0;
    written = written && ::RegSetValueExW(entry.get(), kKeyExisted, 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&existed), sizeof(existed)) == ERROR_SUCCESS;
    if (!written) APP_LOG(LOG_ERROR, "EnableWer() cannot record the previous settings under %S", path.c_str());
    return written;
}

std::optional<WerOriginal> LoadWerJournal(const std::wstring& exeName) {
    UniqueRegKey entry;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, EntryPath(exeName).c_str(), 0, KEY_READ, entry.put()) != ERROR_SUCCESS)
        return std::nullopt;
    WerOriginal original;
    if (auto existed = ReadRawValue(entry.get(), kKeyExisted);
        existed && existed->type == REG_DWORD && existed->data.size() == sizeof(DWORD))
        original.keyExisted = *reinterpret_cast<const DWORD*>(existed->data.data()) != 0;
    original.dumpFolder = ReadRawValue(entry.get(), kDumpFolder);
    original.dumpType = ReadRawValue(entry.get(), kDumpType);
    if (auto created = ReadRawValue(entry.get(), kCreatedFrom); created && created->type == REG_SZ) {
        const auto* text = reinterpret_cast<const wchar_t*>(created->data.data());
        original.createdFrom.assign(text, wcsnlen(text, created->data.size() / sizeof(wchar_t)));
    }
    return original;
}

void ClearWerJournal(const std::wstring& exeName) {
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EntryPath(exeName).c_str());
    (void)DeleteIfEmpty(kWerJournalKey);
}

bool PutBackWer(const std::wstring& exeName, const WerOriginal& original, const char* operation) {
    const std::wstring keyPath = LocalDumpsKeyPath(exeName);
    if (original.keyExisted == false) {
        const LONG deleted = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
        APP_LOG(LOG_TRACE, "RegDeleteKey=%d: %S", deleted == ERROR_SUCCESS ? 1 : 0, keyPath.c_str());
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return false;
        RemoveCreatedAncestors(keyPath, original.createdFrom);
        return true;
    }

    UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "%s Error opening key %S.", operation, keyPath.c_str());
        return false;
    }
    const bool complete = original.keyExisted.has_value();
    bool putBack = PutBackValue(key.get(), kDumpType, original.dumpType, complete, operation,
                                "%s Error delete value DumpType");
    putBack = PutBackValue(key.get(), kDumpFolder, original.dumpFolder, complete, operation,
                           "%s Error delete value DumpFolder") &&
              putBack;
    if (::RegCloseKey(key.release()) == ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success closing key.", operation);
    else
        APP_LOG(LOG_ERROR, "%s Error closing key.", operation);
    return putBack;
}

void RecoverInterruptedWer() {
    std::vector<std::wstring> names;
    {
        UniqueRegKey journal;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWerJournalKey, 0, KEY_READ, journal.put()) != ERROR_SUCCESS) return;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (::RegEnumKeyExW(journal.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
    }
    for (const std::wstring& exeName : names) {
        const WerStepLock lock(exeName);
        if (!lock.Held()) {
            APP_LOG(LOG_NOTICE, "RecoverWer() %S is in use by a running copy of the tool; left alone",
                    LocalDumpsKeyPath(exeName).c_str());
            continue;
        }
        const std::optional<WerOriginal> original = LoadWerJournal(exeName);
        if (!original) continue;
        const std::wstring keyPath = LocalDumpsKeyPath(exeName);
        if (!PutBackWer(exeName, *original, "RecoverWer()")) {
            APP_LOG(LOG_ERROR, "RecoverWer() cannot put back %S; its record is kept", keyPath.c_str());
            continue;
        }
        if (original->keyExisted == false)
            APP_LOG(LOG_NOTICE, "RecoverWer() removed %S left by an interrupted run", keyPath.c_str());
        else
            APP_LOG(LOG_NOTICE, "RecoverWer() put back %S as an interrupted run found it", keyPath.c_str());
        ClearWerJournal(exeName);
    }
    (void)DeleteIfEmpty(kWerJournalKey);
}
