#pragma once
// What a program's crash-dump key held before a step changed it, kept in the registry until
// the step has put it back. A run ended part way (killed, power lost) leaves its entry
// behind, and the next run puts the key back from it before it runs anything.
#include <windows.h>
#include <optional>
#include <string>
#include <vector>

inline constexpr const wchar_t* kWerJournalKey = L"SOFTWARE\\QuillVaren\\Fernwatch\\PendingCrashDumps";

struct RegRawValue {
    DWORD type;
    std::vector<BYTE> data;
};

struct WerOriginal {
    bool keyExisted = false;
    std::optional<RegRawValue> dumpFolder;
    std::optional<RegRawValue> dumpType;
};

// The value as stored, whatever its type; nothing when it is absent or unreadable.
std::optional<RegRawValue> ReadRawValue(HKEY key, const wchar_t* name);

// Records the original state for exeName; false (logged) when the record cannot be written.
[[nodiscard]] bool SaveWerJournal(const std::wstring& exeName, const WerOriginal& original);
void ClearWerJournal(const std::wstring& exeName);

// Puts every journalled key back as it was and forgets the entries.
void RecoverInterruptedWer();
