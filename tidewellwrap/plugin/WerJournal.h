#pragma once
// What a program's crash-dump key held before a step changed it, kept in the registry until
// the step has put it back. A run ended part way (killed, power lost) leaves its record
// behind, and the next run puts the key back from it before it runs anything. The record is
// written completely before the key is touched, and it is the authority: whoever puts the key
// back puts back what the record says, and only then removes the record. Reading or changing
// the journal together with the keys happens under WerJournalLock (WerLock.h); the key and
// the journal are both in the 64-bit view (WerRegistry.h).
#include <windows.h>
#include <optional>
#include <string>
#include <vector>

#include "plugin/WerLock.h"

inline constexpr const wchar_t* kWerJournalKey = L"SOFTWARE\\QuillVaren\\Fernwatch\\PendingCrashDumps";
inline constexpr const wchar_t* kLocalDumpsKey = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\";

struct RegRawValue {
    DWORD type;
    std::vector<BYTE> data;
};

struct WerOriginal {
    // Whether the program's key existed; unknown for a record that was cut off while it was
    // written (the key was then never touched): its values go back into the key when it is
    // there, and no key is ever created or deleted for it.
    std::optional<bool> keyExisted;
    std::optional<RegRawValue> dumpFolder;
    std::optional<RegRawValue> dumpType;
    // The highest key above the program's key that no run found (LocalDumps, or Windows Error
    // Reporting itself): created by this step, or by a step of another copy whose record is
    // still pending. Empty when none. The last of them to finish removes it once it is empty.
    std::wstring createdFrom;
};

// The value as stored, whatever its type; nothing when it is absent or unreadable.
std::optional<RegRawValue> ReadRawValue(HKEY key, const wchar_t* name);

// "Software\...\LocalDumps\" + exeName.
std::wstring LocalDumpsKeyPath(const std::wstring& exeName);

// The highest ancestor of keyPath (below HKEY_LOCAL_MACHINE, keyPath itself excluded) that does
// not exist, or empty when the parent exists: what creating keyPath creates besides it.
std::wstring HighestMissingAncestor(const std::wstring& keyPath);

// createdFrom raised to the highest ancestor of keyPath that another program's pending record
// says a step created and that is still there, so that whichever step ends last removes it.
std::wstring WithAncestorsOfPendingSteps(const std::wstring& keyPath, const std::wstring& exeName,
                                         const std::wstring& createdFrom);

// Deletes the empty keys from keyPath's parent up to and including createdFrom (an ancestor of
// keyPath), stopping at the first key that holds anything: keys a step created go, keys others
// use stay.
void RemoveCreatedAncestors(const std::wstring& keyPath, const std::wstring& createdFrom);

// Records the original state for exeName unless a complete record is already there (the state
// before an interrupted run wins; *kept then says so). False (logged) when the record cannot be
// written whole; a partial one is then removed again.
[[nodiscard]] bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original, bool* kept = nullptr);
std::optional<WerOriginal> LoadWerJournal(const std::wstring& exeName);
// Removes exeName's record; with the last record the journal key goes too, with the keys above
// it that the journal created.
void ClearWerJournal(const std::wstring& exeName);

// Makes exeName's key hold exactly what original describes; operation names the caller in the
// log lines. True when the key really was put back.
[[nodiscard]] bool PutBackWer(const std::wstring& exeName, const WerOriginal& original, const char* operation);

// Puts back every key whose record an interrupted run left, and forgets those records. A key
// that a running copy of the tool holds is left to that copy.
void RecoverInterruptedWer();
