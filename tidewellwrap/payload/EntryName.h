#pragma once
// Decides whether an archive entry's name stays below the folder it is extracted into.
#include <string>

// False for a name that is absolute ("/x", "\x"), carries a drive ("C:x", "C:\x") or a
// UNC or device prefix ("\\server\share\x", "\\?\C:\x"), or has a parent component ("..").
// Both "/" and "\" count as separators: Windows treats them alike.
[[nodiscard]] bool IsSafeEntryName(const std::wstring& name);
