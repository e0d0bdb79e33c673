#include "plugin/WerJournal.h"

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "plugin/WerRegistry.h"

namespace {

constexpr const wchar_t* kKeyExisted = L"KeyExisted";
constexpr const wchar_t* kCreatedFrom = L"CreatedFrom";
constexpr const wchar_t* kDumpFolder = L"DumpFolder";
constexpr const wchar_t* kDumpType = L"DumpType";

// One key per program, named so that a folder part in the name makes no nested key.
std::wstring RecordPath(const std::wstring& exeName) {
    return std::wstring(kWerJournalKey) + L"\\" + FlatProgramName(exeName);
}

std::wstring ParentPath(const std::wstring& keyPath) {
    const size_t slash = keyPath.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : keyPath.substr(0, slash);
}

// Registry paths compare without case.
bool IsSameOrAncestor(const std::wstring& ancestor, const std::wstring& path) {
    if (ancestor.empty() || ancestor.size() > path.size()) return false;
    if (ancestor.size() < path.size() && path[ancestor.size()] != L'\\') return false;
    return ::CompareStringOrdinal(ancestor.c_str(), static_cast<int>(ancestor.size()), path.c_str(),
                                  static_cast<int>(ancestor.size()), TRUE) == CSTR_EQUAL;
}

bool WriteRaw(HKEY key, const wchar_t* name, const RegRawValue& value) {
    return WerSetValue(key, name, value.type, value.data.data(), static_cast<DWORD>(value.data.size())) ==
           ERROR_SUCCESS;
}

RegRawValue TextValue(const std::wstring& text) {
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return RegRawValue{REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

std::wstring TextOf(const std::optional<RegRawValue>& value) {
    if (!value || value->type != REG_SZ) return std::wstring();
    const auto* text = reinterpret_cast<const wchar_t*>(value->data.data());
    return std::wstring(text, wcsnlen(text, value->data.size() / sizeof(wchar_t)));
}

// Deletes the key when it has neither subkeys nor values; false when it stays.
bool DeleteIfEmpty(const std::wstring& path) {
    {
        UniqueRegKey key;
        if (WerOpenKey(path, KEY_READ, key) != ERROR_SUCCESS) return false;
        DWORD subKeys = 0, values = 0;
        if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            subKeys != 0 || values != 0)
            return false;
    }
    return WerDeleteKey(path) == ERROR_SUCCESS;
}

// The names of the journal's records as stored (flat program names).
std::vector<std::wstring> RecordNames() {
    std::vector<std::wstring> names;
    UniqueRegKey journal;
    if (WerOpenKey(kWerJournalKey, KEY_READ, journal) != ERROR_SUCCESS) return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (::RegEnumKeyExW(journal.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

// The journal key, made when missing. It remembers the highest key of its own path that it
// created (its "CreatedFrom"), so that it leaves nothing behind when it goes: in the 64-bit view
// of 64-bit Windows nothing else of ours may live above it.
bool CreateJournal() {
    if (WerKeyExists(kWerJournalKey)) return true;
    std::wstring createdFrom = HighestMissingAncestor(kWerJournalKey);
    if (createdFrom.empty()) createdFrom = kWerJournalKey;
    UniqueRegKey journal;
    return WerCreateKey(kWerJournalKey, KEY_SET_VALUE, journal) == ERROR_SUCCESS &&
           WriteRaw(journal.get(), kCreatedFrom, TextValue(createdFrom));
}

// Removes the journal key once it holds no record, and the keys the journal created above it.
void RemoveJournalIfUnused() {
    std::wstring createdFrom;
    {
        UniqueRegKey journal;
        if (WerOpenKey(kWerJournalKey, KEY_READ, journal) != ERROR_SUCCESS) return;
        DWORD subKeys = 0;
        if (::RegQueryInfoKeyW(journal.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
            subKeys != 0)
            return;
        createdFrom = TextOf(ReadRawValue(journal.get(), kCreatedFrom));
    }
    if (WerDeleteKey(kWerJournalKey) != ERROR_SUCCESS) return;
    RemoveCreatedAncestors(kWerJournalKey, createdFrom);
}

std::optional<WerOriginal> LoadRecord(const std::wstring& recordPath) {
    UniqueRegKey entry;
    if (WerOpenKey(recordPath, KEY_READ, entry) != ERROR_SUCCESS) return std::nullopt;
    WerOriginal original;
    if (auto existed = ReadRawValue(entry.get(), kKeyExisted);
        existed && existed->type == REG_DWORD && existed->data.size() == sizeof(DWORD))
        original.keyExisted = *reinterpret_cast<const DWORD*>(existed->data.data()) != 0;
    original.dumpFolder = ReadRawValue(entry.get(), kDumpFolder);
    original.dumpType = ReadRawValue(entry.get(), kDumpType);
    original.createdFrom = TextOf(ReadRawValue(entry.get(), kCreatedFrom));
    return original;
}

// Puts back one value as recorded: written when it was there, deleted when it was not. A
// record of unknown completeness deletes nothing.
bool PutBackValue(HKEY key, const wchar_t* name, const std::optional<RegRawValue>& original, bool complete,
                  const char* operation, const char* deleteError) {
    if (original) return WriteRaw(key, name, *original);
    if (!complete) return true;
    const LONG deleted = WerDeleteValue(key, name);
    if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return true;
    APP_LOG(LOG_ERROR, deleteError, operation);
    return false;
}

void CloseKey(UniqueRegKey& key, const char* operation) {
    if (::RegCloseKey(key.release()) == ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success closing key.", operation);
    else
        APP_LOG(LOG_ERROR, "%s Error closing key.", operation);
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
    for (std::wstring path = ParentPath(keyPath); !path.empty() && !WerKeyExists(path); path = ParentPath(path))
        highest = path;
    return highest;
}

std::wstring WithAncestorsOfPendingSteps(const std::wstring& keyPath, const std::wstring& exeName,
                                         const std::wstring& createdFrom) {
    std::wstring highest = createdFrom;
    const std::wstring own = FlatProgramName(exeName);
    for (const std::wstring& name : RecordNames()) {
        if (name.size() == own.size() && IsSameOrAncestor(name, own)) continue;  // the same name

        const std::optional<WerOriginal> other = LoadRecord(std::wstring(kWerJournalKey) + L"\\" + name);
        // Only a complete record of a key that was new can have created anything.
        if (!other || other->keyExisted != false) continue;
        const std::wstring& theirs = other->createdFrom;
        if (!IsSameOrAncestor(theirs, ParentPath(keyPath)) || !WerKeyExists(theirs)) continue;
        if (highest.empty() || theirs.size() < highest.size()) highest = theirs;
    }
    return highest;
}

void RemoveCreatedAncestors(const std::wstring& keyPath, const std::wstring& createdFrom) {
    for (std::wstring path = ParentPath(keyPath); IsSameOrAncestor(createdFrom, path); path = ParentPath(path)) {
        if (!DeleteIfEmpty(path)) return;
        APP_LOG(LOG_TRACE, "RemoveCreatedAncestors() removed %S, created by a step", path.c_str());
    }
}

bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original, bool* kept) {
    const std::wstring path = RecordPath(exeName);
    // A complete record is older than this step's view and stays authoritative. One without
    // KeyExisted was cut off before its key was touched, so this step's view replaces it.
    const std::optional<WerOriginal> recorded = LoadWerJournal(exeName);
    if (kept) *kept = recorded && recorded->keyExisted;
    if (recorded && recorded->keyExisted) return true;
    (void)WerDeleteKey(path);

    UniqueRegKey entry;
    bool written = CreateJournal() && WerCreateKey(path, KEY_SET_VALUE, entry) == ERROR_SUCCESS;
    if (written && original.dumpFolder) written = WriteRaw(entry.get(), kDumpFolder, *original.dumpFolder);
    if (written && original.dumpType) written = WriteRaw(entry.get(), kDumpType, *original.dumpType);
    if (written && !original.createdFrom.empty())
        written = WriteRaw(entry.get(), kCreatedFrom, TextValue(original.createdFrom));
    // Written last: its presence says the record is complete.
    const DWORD existed = original.keyExisted.value_or(true) ? 1 : 0;
    if (written)
        written = WerSetValue(entry.get(), kKeyExisted, REG_DWORD, reinterpret_cast<const BYTE*>(&existed),
                              sizeof(existed)) == ERROR_SUCCESS;
    if (written) return true;
    APP_LOG(LOG_ERROR, "EnableWer() cannot record the previous settings under %S", path.c_str());
    entry.reset();
    ClearWerJournal(exeName);
    return false;
}

std::optional<WerOriginal> LoadWerJournal(const std::wstring& exeName) { return LoadRecord(RecordPath(exeName)); }

void ClearWerJournal(const std::wstring& exeName) {
    (void)WerDeleteKey(RecordPath(exeName));
    RemoveJournalIfUnused();
}

bool PutBackWer(const std::wstring& exeName, const WerOriginal& original, const char* operation) {
    const std::wstring keyPath = LocalDumpsKeyPath(exeName);
    if (original.keyExisted == false) {
        const LONG deleted = WerDeleteKey(keyPath);
        APP_LOG(LOG_TRACE, "RegDeleteKey=%d: %S", deleted == ERROR_SUCCESS ? 1 : 0, keyPath.c_str());
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return false;
        RemoveCreatedAncestors(keyPath, original.createdFrom);
        return true;
    }

    UniqueRegKey key;
    const bool complete = original.keyExisted.has_value();
    if (!complete) {
        // Cut off before its key was touched: a key that is there gets the recorded values, a
        // missing one stays missing (a LocalDumps key would switch crash dumps on).
        const LONG opened = WerOpenKey(keyPath, KEY_SET_VALUE, key);
        if (opened == ERROR_FILE_NOT_FOUND) return true;
        if (opened != ERROR_SUCCESS) {
            APP_LOG(LOG_ERROR, "%s Error opening key %S.", operation, keyPath.c_str());
            return false;
        }
    } else if (WerCreateKey(keyPath, KEY_SET_VALUE, key) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "%s Error opening key %S.", operation, keyPath.c_str());
        return false;
    }
    bool putBack = PutBackValue(key.get(), kDumpType, original.dumpType, complete, operation,
                                "%s Error delete value DumpType");
    putBack = PutBackValue(key.get(), kDumpFolder, original.dumpFolder, complete, operation,
                           "%s Error delete value DumpFolder") &&
              putBack;
    CloseKey(key, operation);
    return putBack;
}

void RecoverInterruptedWer() {
    const WerJournalLock journal;
    if (!journal.Held()) {
        APP_LOG(LOG_ERROR, "RecoverWer() cannot lock the crash-dump journal (%lu); it is left for a later run",
                journal.Error());
        return;
    }
    for (const std::wstring& name : RecordNames()) {
        const std::wstring exeName = ProgramOfFlatName(name);
        const std::wstring keyPath = LocalDumpsKeyPath(exeName);
        const WerStepLock lock(exeName);
        if (!lock.Held()) {
            if (lock.Busy())
                APP_LOG(LOG_NOTICE, "RecoverWer() %S is in use by a running copy of the tool; left alone",
                        keyPath.c_str());
            else
                APP_LOG(LOG_ERROR, "RecoverWer() cannot lock %S (%lu); its record is kept", keyPath.c_str(),
                        lock.Error());
            continue;
        }
        const std::optional<WerOriginal> original = LoadWerJournal(exeName);
        if (!original) continue;
        if (!PutBackWer(exeName, *original, "RecoverWer()")) {
            APP_LOG(LOG_ERROR, "RecoverWer() cannot put back %S; its record is kept", keyPath.c_str());
            continue;
        }
        if (original->keyExisted == false)
            APP_LOG(LOG_NOTICE, "RecoverWer() removed %S left by an interrupted run", keyPath.c_str());
        else if (original->keyExisted)
            APP_LOG(LOG_NOTICE, "RecoverWer() put back %S as an interrupted run found it", keyPath.c_str());
        else
            APP_LOG(LOG_NOTICE, "RecoverWer() put back what an unfinished record of %S holds; no key created",
                    keyPath.c_str());
        ClearWerJournal(exeName);
    }
    RemoveJournalIfUnused();
}
