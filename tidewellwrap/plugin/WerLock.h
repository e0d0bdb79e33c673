#pragma once
// The named mutexes that keep copies of the tool (in other folders, under other names) from
// changing the same crash-dump keys at once.
#include <windows.h>
#include <string>

#include "foundation/UniqueHandle.h"

// A machine-wide named mutex, taken for the owner's lifetime when it is free within waitMs.
// One abandoned by a holder that died (a killed run) is taken over: what it guarded is the
// new holder's to repair.
class WerLock {
public:
    WerLock(const std::wstring& name, DWORD waitMs);
    ~WerLock();
    WerLock(const WerLock&) = delete;
    WerLock& operator=(const WerLock&) = delete;

    bool Held() const { return m_bHeld; }
    // Another holder has it (as opposed to a mutex that could not be made at all).
    bool Busy() const { return m_bBusy; }
    // The system error when the mutex could not be created or waited for (WAIT_TIMEOUT when busy).
    DWORD Error() const { return m_dwError; }

private:
    UniqueKernelHandle m_mutex;
    bool m_bHeld = false;
    bool m_bBusy = false;
    DWORD m_dwError = 0;
};

// Held by a step from its change of exeName's key to its restore; nobody waits for it.
class WerStepLock : public WerLock {
public:
    explicit WerStepLock(const std::wstring& exeName);
};

// Held for the moments in which a run reads or changes the journal together with the keys it
// describes, so that copies working on different programs see each other's records whole.
class WerJournalLock : public WerLock {
public:
    WerJournalLock();
};

inline constexpr const wchar_t* kWerJournalLockName = L"Global\\QV_FW_WREN_WERJOURNAL";
inline constexpr DWORD kWerJournalWaitMs = 30000;

// exeName as one registry key name or mutex name component: a folder part's backslash (and the
// escape character itself) written as %5C (%25), so distinct names stay distinct.
std::wstring FlatProgramName(const std::wstring& exeName);
// The program name a FlatProgramName stands for.
std::wstring ProgramOfFlatName(const std::wstring& flat);

// The mutex name of exeName's step lock: upper-cased (registry names ignore case) and flat; a
// name too long for a mutex is shortened to a hash of it.
std::wstring WerStepLockName(const std::wstring& exeName);
