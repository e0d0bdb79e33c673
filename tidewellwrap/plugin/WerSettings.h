#pragma once
// Windows Error Reporting's per-program dump settings, switched on around one plug-in step
// and put back as they were afterwards.
#include <windows.h>
#include <optional>
#include <string>
#include <vector>

#include "plugin/WerJournal.h"

inline constexpr const wchar_t* kLocalDumpsKey = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";
inline constexpr DWORD kFullDump = 2;

class WerSettings {
public:
    // Remembers what the program's LocalDumps key holds and writes dumpType and dumpFolder.
    void EnableWer(const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType);
    // Deletes the key when EnableWer created it; otherwise writes the remembered values back
    // and deletes the ones that were not there. Until then the previous state is also kept in
    // the registry (WerJournal.h), so that a run ended part way is repaired by the next one.
    void RestoreWer();

private:
    std::wstring m_wsKeyPath;
    bool m_bKeyOpened = false;  // EnableWer got the key; RestoreWer does nothing otherwise
    int m_bKeyOpenExisting = 0;
    std::wstring m_wsOldDumpFolder;
    int m_bOldDumpFolderExists = 0;
    DWORD m_dwOldDumpType = 1;
    int m_bOldDumpTypeExists = 0;
    // A value of either name with another type than ours is put back byte for byte.
    std::optional<RegRawValue> m_foreignDumpFolder;
    std::optional<RegRawValue> m_foreignDumpType;
    std::wstring m_wsExeName;
};

// Writes "DumpType", then "DumpFolder" (at most 259 characters) into an open key.
void SetWerReg(HKEY key, const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType);
