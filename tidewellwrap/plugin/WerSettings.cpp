#include "plugin/WerSettings.h"

#include <cwchar>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "plugin/WerRegistry.h"

namespace {

constexpr const wchar_t* kDumpFolder = L"DumpFolder";
constexpr const wchar_t* kDumpType = L"DumpType";

void CloseKey(UniqueRegKey& key, const char* operation) {
    if (::RegCloseKey(key.release()) == ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success closing key.", operation);
    else
        APP_LOG(LOG_ERROR, "%s Error closing key.", operation);
}

}  // namespace

void SetWerReg(HKEY key, const std::wstring& dumpFolder, const std::wstring&, DWORD dumpType) {
    static const char* const kOperation = "SetWerReg()";
    APP_LOG(LOG_TRACE, "%s Success opening key.", kOperation);

    if (WerSetValue(key, kDumpType, REG_DWORD, reinterpret_cast<const BYTE*>(&dumpType), sizeof(dumpType)) ==
        ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success writing to Registry DumpType.", kOperation);
    else
        APP_LOG(LOG_TRACE, "%s Error writing to Registry DumpType.", kOperation);

    wchar_t data[MAX_PATH] = {};
    dumpFolder.copy(data, MAX_PATH - 1);
    APP_LOG(LOG_TRACE, "%s szData=[%S].", kOperation, data);
    const DWORD bytes = static_cast<DWORD>((std::wcslen(data) + 1) * sizeof(wchar_t));
    if (WerSetValue(key, kDumpFolder, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data), bytes) == ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success writing to Registry DumpFolder.", kOperation);
    else
        APP_LOG(LOG_TRACE, "%s Error writing to Registry DumpFolder.", kOperation);
}

namespace {

// The key's present state, before the step changes anything. Taken under the journal lock:
// the keys above it that a pending step of another copy created count as created, so that
// whichever of the steps ends last removes them.
WerOriginal Snapshot(const std::wstring& keyPath, const std::wstring& exeName) {
    WerOriginal original;
    UniqueRegKey key;
    original.keyExisted = WerOpenKey(keyPath, KEY_READ, key) == ERROR_SUCCESS;
    if (*original.keyExisted) {
        original.dumpFolder = ReadRawValue(key.get(), kDumpFolder);
        original.dumpType = ReadRawValue(key.get(), kDumpType);
    } else {
        original.createdFrom = WithAncestorsOfPendingSteps(keyPath, exeName, HighestMissingAncestor(keyPath));
    }
    return original;
}

// The log lines of the earlier values in their usual form (REG_EXPAND_SZ folder, REG_DWORD
// type); values of another form are put back byte for byte all the same.
void LogEarlierValues(const WerOriginal& original, const char* operation) {
    if (const auto& folder = original.dumpFolder; folder && folder->type == REG_EXPAND_SZ) {
        const auto* text = reinterpret_cast<const wchar_t*>(folder->data.data());
        APP_LOG(LOG_TRACE, "%s m_wsOldDumpFolder=%S", operation,
                std::wstring(text, wcsnlen(text, folder->data.size() / sizeof(wchar_t))).c_str());
    }
    if (const auto& type = original.dumpType; type && type->type == REG_DWORD && type->data.size() == sizeof(DWORD))
        APP_LOG(LOG_TRACE, "%s m_dwOldDumpType=%lu", operation, *reinterpret_cast<const DWORD*>(type->data.data()));
}

}  // namespace

void WerSettings::EnableWer(const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType) {
    static const char* const kOperation = "EnableWer()";
    m_wsExeName = exeName;
    m_wsKeyPath = LocalDumpsKeyPath(exeName);

    m_lock = std::make_unique<WerStepLock>(exeName);
    if (!m_lock->Held()) {
        if (m_lock->Busy())
            APP_LOG(LOG_ERROR, "%s %S is in use by another copy of the tool; the step runs without crash dumps",
                    kOperation, m_wsKeyPath.c_str());
        else
            APP_LOG(LOG_ERROR, "%s cannot lock %S (%lu); the step runs without crash dumps", kOperation,
                    m_wsKeyPath.c_str(), m_lock->Error());
        m_lock.reset();
        return;
    }
    const WerJournalLock journal;
    if (!journal.Held()) {
        APP_LOG(LOG_ERROR, "%s cannot lock the crash-dump journal (%lu); the step runs without crash dumps",
                kOperation, journal.Error());
        m_lock.reset();
        return;
    }

    // The record is complete before the key is touched: a run ended at any point below leaves
    // enough for the next one to put the key back. Without it the key stays as it is.
    m_original = Snapshot(m_wsKeyPath, exeName);
    bool olderRecord = false;
    if (!SaveWerJournal(exeName, m_original, &olderRecord)) {
        APP_LOG(LOG_ERROR, "%s the step runs without crash dumps", kOperation);
        m_lock.reset();
        return;
    }

    UniqueRegKey key;
    DWORD disposition = 0;
    const LONG opened = WerCreateKey(m_wsKeyPath, KEY_READ | KEY_SET_VALUE, key, &disposition);
    m_bKeyOpenExisting = opened == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY ? 1 : 0;
    APP_LOG(LOG_TRACE, "%s m_bKeyOpenExisting=%d", kOperation, m_bKeyOpenExisting);
    if (opened != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "%s Error opening key.", kOperation);
        // Nothing changed, but keys above a new one may have been made before the failure: this
        // step's record knows which. An older record stays for the next run.
        if (!olderRecord && (*m_original.keyExisted || PutBackWer(exeName, m_original, kOperation)))
            ClearWerJournal(exeName);
        m_lock.reset();
        return;
    }
    m_bKeyOpened = true;
    LogEarlierValues(m_original, kOperation);

    SetWerReg(key.get(), dumpFolder, exeName, dumpType);
    CloseKey(key, kOperation);
}

void WerSettings::RestoreWer() {
    static const char* const kOperation = "RestoreWer()";
    if (!m_bKeyOpened) return;
    m_bKeyOpened = false;

    // Without the journal lock the key still goes back; only a copy starting its own step at
    // this moment could then miss that the keys above it are about to go.
    const WerJournalLock journal;
    if (!journal.Held())
        APP_LOG(LOG_ERROR, "%s cannot lock the crash-dump journal (%lu); putting %S back all the same", kOperation,
                journal.Error(), m_wsKeyPath.c_str());
    // The record wins over this step's view: when an earlier put-back failed, the key this
    // step found already held a step's values, and only the record knows the original.
    const std::optional<WerOriginal> recorded = LoadWerJournal(m_wsExeName);
    if (PutBackWer(m_wsExeName, recorded ? *recorded : m_original, kOperation))
        ClearWerJournal(m_wsExeName);
    else
        APP_LOG(LOG_ERROR, "%s cannot put back %S; its record is kept for the next run", kOperation,
                m_wsKeyPath.c_str());
    m_lock.reset();
}
