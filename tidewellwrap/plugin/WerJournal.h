#pragma once
// What a program's crash-dump key held before a step changed it, kept in the registry until
// the step has put it back. A run ended part way (killed, power lost) leaves its record
// behind, and the next run puts the key back from it before it runs anything. The record is
// written completely before the key is touched, and it is the authority: whoever puts the key
// back puts back what the record says, and only then removes the record.
#include <windows.h>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UniqueHandle.h"

inline constexpr const wchar_t* kWerJournalKey = L"SOFTWARE\\QuillVaren\\Fernwatch\\PendingCrashDumps";
inline constexpr const wchar_t* kLocalDumpsKey = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";

struct RegRawValue {
    DWORD type;
    std::vector<BYTE> data;
};

struct WerOriginal {
    // Whether the program's key existed; unknown for a record that was cut off while it was
    // written (the key was then never touched): its values go back, the key is never deleted.
    std::optional<bool> keyExisted;
    std::optional<RegRawValue> dumpFolder;
    std::optional<RegRawValue> dumpType;
    // The highest key above the program's key that did not exist and that the step therefore
    // created (LocalDumps, or Windows Error Reporting itself); empty when none.
    std::wstring createdFrom;
};

// The value as stored, whatever its type; nothing when it is absent or unreadable.
std::optional<RegRawValue> ReadRawValue(HKEY key, const wchar_t* name);

// "Software\...\LocalDumps\" + exeName.
std::wstring LocalDumpsKeyPath(const std::wstring& exeName);

// The highest ancestor of keyPath (below HKEY_LOCAL_MACHINE, keyPath itself excluded) that does
// not exist, or empty when the parent exists: what creating keyPath creates besides it.
std::wstring HighestMissingAncestor(const std::wstring& keyPath);

// Deletes the empty keys from keyPath's parent up to and including createdFrom, stopping at
// the first key that holds anything: keys a step created go, keys others use stay.
void RemoveCreatedAncestors(const std::wstring& keyPath, const std::wstring& createdFrom);

// A run holds this for the length of a step that changes exeName's key, so that another copy
// of the tool started meanwhile leaves that key and its record alone. A lock whose holder died
// (a killed run) is taken over.
class WerStepLock {
public:
    explicit WerStepLock(const std::wstring& exeName);
    ~WerStepLock();
    WerStepLock(const WerStepLock&) = delete;
    WerStepLock& operator=(const WerStepLock&) = delete;

    bool Held() const { return m_bHeld; }

private:
    UniqueKernelHandle m_mutex;
    bool m_bHeld = false;
};

// The mutex name of exeName's lock (registry names ignore case, so the name is upper-cased).
std::wstring WerStepLockName(const std::wstring& exeName);

// Records the original state for exeName unless a complete record is already there (the state
// before an interrupted run wins). False (logged) when the record cannot be written.
[[nodiscard]] bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original);
std::optional<WerOriginal> LoadWerJournal(const std::wstring& exeName);
// Removes exeName's record, and the journal key once it holds no record.
void ClearWerJournal(const std::wstring& exeName);

// Makes exeName's key hold exactly what original describes; operation names the caller in the
// log lines. True when the key really was put back.
[[nodiscard]] bool PutBackWer(const std::wstring& exeName, const WerOriginal& original, const char* operation);

// Puts back every key whose record an interrupted run left, and forgets those records. A key
// that a running copy of the tool holds is left to that copy.
void RecoverInterruptedWer();
