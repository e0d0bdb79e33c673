#pragma once
// An entry name as the zip stores it: in the ANSI code page, which the zip readers of Windows
// expect of a name without the UTF-8 flag, and for a name beyond ASCII also in the Info-ZIP
// Unicode Path extra field (0x7075), which 7-Zip and Info-ZIP prefer when its CRC matches.
#include <string>

#include <windows.h>

// Header ID of the Info-ZIP Unicode Path extra field.
inline constexpr unsigned short kUnicodePathFieldId = 0x7075;
// What stands in the ANSI name for a character the code page cannot hold: a character every
// file system takes, unlike the "?" the system would put there.
inline constexpr char kReplacementChar = '_';

struct ZipEntryName {
    std::string stored;  // the name field, in the code page
    std::string extra;   // the extra field for both headers; empty for a plain ASCII name
    bool replaced = false;  // some character of the name is not in the code page
};

// The stored name and extra field of name in codePage (CP_ACP for the process's).
ZipEntryName MakeZipEntryName(const std::wstring& name, UINT codePage = CP_ACP);

// The Unicode Path field: ID, size, version 1, the CRC-32 of stored, the UTF-8 name.
std::string UnicodePathField(const std::string& stored, const std::string& utf8);
