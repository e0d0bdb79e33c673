#pragma once
// Windows Error Reporting's per-program dump settings, switched on around one plug-in step
// and put back as they were afterwards.
#include <windows.h>
#include <memory>
#include <string>
#include <vector>

#include "plugin/WerJournal.h"

inline constexpr DWORD kFullDump = 2;

class WerSettings {
public:
    // Remembers what the program's LocalDumps key holds (also in the registry, WerJournal.h)
    // and writes dumpType and dumpFolder. Changes nothing when another copy of the tool is
    // using the same key, or when that record cannot be written whole.
    void EnableWer(const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType);
    // Puts the key back as the record says (this step's view should the record have vanished):
    // deleted with the keys the step created when it was new, otherwise the earlier values
    // written back and the absent ones deleted. The record goes only once that has worked.
    void RestoreWer();

private:
    std::wstring m_wsKeyPath;
    bool m_bKeyOpened = false;  // EnableWer got the key; RestoreWer does nothing otherwise
    int m_bKeyOpenExisting = 0;
    WerOriginal m_original;
    std::wstring m_wsExeName;
    std::unique_ptr<WerStepLock> m_lock;  // held from EnableWer to the end of RestoreWer
};

// Writes "DumpType", then "DumpFolder" (at most 259 characters) into an open key.
void SetWerReg(HKEY key, const std::wstring& dumpFolder, const std::wstring& exeName, DWORD dumpType);
