#include "plugin/WerSettings.h"

#include <cwchar>

#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"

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

    if (::RegSetValueExW(key, kDumpType, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dumpType),
                         sizeof(dumpType)) == ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success writing to Registry DumpType.", kOperation);
    else
        APP_LOG(LOG_TRACE, "%s Error writing to Registry DumpType.", kOperation);

    wchar_t data[MAX_PATH] = {};
    dumpFolder.copy(data, MAX_PATH - 1);
    APP_LOG(LOG_TRACE, "%s szData=[%S].", kOperation, data);
    const DWORD bytes = static_cast<DWORD>((std::wcslen(data) + 1) * sizeof(wchar_t));
    if (::RegSetValueExW(key, kDumpFolder, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data), bytes) ==
        ERROR_SUCCESS)
        APP_LOG(LOG_TRACE, "%s Success writing to Registry DumpFolder.", kOperation);
    else
        APP_LOG(LOG_TRACE, "%s Error writing to Registry DumpFolder.", kOperation);
}

void WerSettings::EnableWer(const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType) {
    static const char* const kOperation = "EnableWer()";
    m_wsExeName = exeName;
    m_wsKeyPath = std::wstring(kLocalDumpsKey) + exeName;

    UniqueRegKey key;
    DWORD disposition = 0;
    const LONG opened = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_wsKeyPath.c_str(), 0, nullptr,
                                          REG_OPTION_NON_VOLATILE, KEY_READ | KEY_SET_VALUE, nullptr, key.put(),
                                          &disposition);
    m_bKeyOpenExisting = opened == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY ? 1 : 0;
    APP_LOG(LOG_TRACE, "%s m_bKeyOpenExisting=%d", kOperation, m_bKeyOpenExisting);
    if (opened != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "%s Error opening key.", kOperation);
        return;
    }
    m_bKeyOpened = true;

    WerOriginal original;
    original.keyExisted = m_bKeyOpenExisting != 0;
    original.dumpFolder = ReadRawValue(key.get(), kDumpFolder);
    original.dumpType = ReadRawValue(key.get(), kDumpType);

    if (auto folder = original.dumpFolder) {
        const auto* text = reinterpret_cast<const wchar_t*>(folder->data.data());
        const std::wstring old(text, wcsnlen(text, folder->data.size() / sizeof(wchar_t)));
        // Writing back goes through the 259-character buffer: a longer text is kept raw instead.
        if (folder->type == REG_EXPAND_SZ && old.size() < MAX_PATH) {
            m_wsOldDumpFolder = old;
            APP_LOG(LOG_TRACE, "%s m_wsOldDumpFolder=%S", kOperation, m_wsOldDumpFolder.c_str());
            m_bOldDumpFolderExists = 1;
        } else {
            m_foreignDumpFolder = folder;
        }
    }
    if (auto type = original.dumpType) {
        if (type->type == REG_DWORD && type->data.size() == sizeof(DWORD)) {
            m_dwOldDumpType = *reinterpret_cast<const DWORD*>(type->data.data());
            APP_LOG(LOG_TRACE, "%s m_dwOldDumpType=%lu", kOperation, m_dwOldDumpType);
            m_bOldDumpTypeExists = 1;
        } else {
            m_foreignDumpType = type;
        }
    }

    (void)SaveWerJournal(exeName, original);
    SetWerReg(key.get(), dumpFolder, exeName, dumpType);
    CloseKey(key, kOperation);
}

void WerSettings::RestoreWer() {
    static const char* const kOperation = "RestoreWer()";
    if (!m_bKeyOpened) return;

    if (!m_bKeyOpenExisting) {
        const bool deleted = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_wsKeyPath.c_str()) == ERROR_SUCCESS;
        APP_LOG(LOG_TRACE, "RegDeleteKey=%d: %S", deleted ? 1 : 0, m_wsKeyPath.c_str());
        if (deleted) ClearWerJournal(m_wsExeName);
        return;
    }

    UniqueRegKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_wsKeyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        APP_LOG(LOG_ERROR, "%s Error opening key %S.", kOperation, m_wsKeyPath.c_str());
        return;
    }

    SetWerReg(key.get(), m_wsOldDumpFolder, m_wsExeName, m_dwOldDumpType);

    // A value we did not recognise goes back as it was; one that was absent goes away again.
    const auto putBack = [&](const wchar_t* name, const std::optional<RegRawValue>& foreign, const char* deleteError) {
        if (foreign) {
            ::RegSetValueExW(key.get(), name, 0, foreign->type, foreign->data.data(),
                             static_cast<DWORD>(foreign->data.size()));
        } else if (::RegDeleteValueW(key.get(), name) != ERROR_SUCCESS) {
            APP_LOG(LOG_ERROR, deleteError, kOperation);
        }
    };
    if (!m_bOldDumpFolderExists) putBack(kDumpFolder, m_foreignDumpFolder, "%s Error delete value DumpFolder");
    if (!m_bOldDumpTypeExists) putBack(kDumpType, m_foreignDumpType, "%s Error delete value DumpType");

    CloseKey(key, kOperation);
    ClearWerJournal(m_wsExeName);
}
