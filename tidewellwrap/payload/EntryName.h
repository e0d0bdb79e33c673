#pragma once
// Rules over archive entry names: whether one stays below the folder it is extracted into,
// whether Windows keeps it as it is written, and whether two of them name one file.
#include <cstddef>
#include <string>
#include <vector>

// Why an entry name is refused. Both "/" and "\" separate folders: Windows treats them alike.
enum class EntryNameFault {
    None,
    // Absolute ("/x", "\x"), with a drive ("C:x", "C:\x"), a UNC or device prefix
    // ("\\server\share\x", "\\?\C:\x") or a parent component ("..", ".. ", "...").
    LeavesDestination,
    EmptyComponent,      // "", "a//b", "a/": the separators run together or end the name
    TrailingDotOrSpace,  // "a.", "a ", "d./x", ".": Windows drops them, so "a." opens "a"
    DeviceName,          // CON, NUL, COM1, COM\u00b9, LPT1, CONIN$, ... with or without an extension, at any level
    Stream,              // "a:stream", "x::$DATA": a colon names a stream of the file before it
    ReservedCharacter,   // < > " | ? * or a control character, which no Windows name may hold
};

// The first rule the name breaks, or None.
[[nodiscard]] EntryNameFault CheckEntryName(const std::wstring& name);

// A few words for the log: "a device name", ...
const char* DescribeEntryNameFault(EntryNameFault fault);

// The characters of name that no Windows name may hold (< > " | ? * and control characters),
// each once, in the order they first occur.
std::wstring ReservedCharactersOf(const std::wstring& name);

// name for a log line: control characters as \xNN and other characters outside printable
// ASCII as \uNNNN, so that a hostile name can neither break the line nor vanish from it.
std::wstring PrintableEntryName(const std::wstring& name);

// Two entries that Windows would open as one file or folder. Folder entries count, and so does
// every folder above an entry: a file "a" clashes with "A/x". Folders of exactly the same
// spelling are the same folder and do not clash.
struct EntryClash {
    size_t entry = 0;    // the later entry
    size_t earlier = 0;  // the entry whose name or folder it meets
    std::wstring path;   // what the two share, as the earlier one spells it ("/" between folders)
};

// Looks for the first clash in archive order, comparing names as the system does
// (CompareStringOrdinal, ignoring case). names and isFolder are indexed by entry; every name
// must pass CheckEntryName. Returns false when there is none. Throws std::bad_alloc.
[[nodiscard]] bool FindEntryClash(const std::vector<std::wstring>& names, const std::vector<bool>& isFolder,
                                  EntryClash& clash);

// True for a file name (one component) that the Win32 path rules pass on unchanged: not empty,
// no trailing dot or space (which a path loses), none of \ / : * ? " < > | or
// control characters, and not a device name. Only such a name may be created directly inside
// an open folder: anything else goes through the whole path, as it always did.
[[nodiscard]] bool IsPlainFileName(const std::wstring& name);

// Whether a full path (drive or UNC share included) is short enough for the Win32 file
// functions of a program that is not long-path aware: at most MAX_PATH - 1 characters.
[[nodiscard]] bool WithinWin32PathLimit(size_t fullPathLength);
