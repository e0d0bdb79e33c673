#pragma once
// The date and time a zip entry carries: the file's last-write time in local time, in DOS form.
#include <string>

#include <windows.h>

// The DOS date (high word) and time (low word) of a UTC file time in local time; 0 when it does
// not fit the DOS range.
unsigned long DosTimeOf(const FILETIME& utc);

// DosTimeOf the file's last-write time; 0 when it cannot be read.
unsigned long DosTimeOfFile(const std::wstring& path);
