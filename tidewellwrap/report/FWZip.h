#pragma once
// The thin layer over minizip's zip writer: one file becomes one deflated entry.
#include <string>

#include <zip.h>

// Sets up the Win32 file functions (first call only) and the shared read buffer.
[[nodiscard]] bool FW_ZIP_init();

// Frees the shared read buffer; the next FW_ZIP_init allocates it again.
void FW_ZIP_release();

// Opens the zip writer on path (append is one of minizip's APPEND_STATUS_*); null on failure.
[[nodiscard]] zipFile FWZipOpen(const std::wstring& path, int append);

// Adds the local file as one entry; 0 when written, otherwise a negative code.
[[nodiscard]] int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip);

// The DOS date (high word) and time (low word) of a file's last-write time in local time;
// 0 when it cannot be read or does not fit the DOS range.
unsigned long DosTimeOfFile(const std::wstring& path);
