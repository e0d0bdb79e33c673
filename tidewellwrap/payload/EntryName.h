#pragma once
// Rules over archive entry names: whether one stays below the folder it is extracted into, and
// whether a file name reaches the file system unchanged.
#include <string>

// False for a name that is absolute ("/x", "\x"), carries a drive ("C:x", "C:\x") or a
// UNC or device prefix ("\\server\share\x", "\\?\C:\x"), or has a parent component ("..").
// Both "/" and "\" count as separators: Windows treats them alike.
[[nodiscard]] bool IsSafeEntryName(const std::wstring& name);

// True for a file name (one component) that the Win32 path rules pass on unchanged: not empty,
// no trailing dot or space (which a path loses), none of \ / : * ? " < > | or
// control characters, and not a device name. Only such a name may be created directly inside
// an open folder: anything else goes through the whole path, as it always did.
[[nodiscard]] bool IsPlainFileName(const std::wstring& name);
