#pragma once
// The thin layer over minizip's zip writer: opening the archive, and one file as one deflated
// entry. Several entries are packed on every core through ZipEntryQueue.
#include <string>

#include <windows.h>

#include <zip.h>

#include "archive/ZipEntryQueue.h"

// Sets up the Win32 file functions of the zip writer (first call only).
[[nodiscard]] bool FW_ZIP_init();

// Opens the zip writer on path (append is one of minizip's APPEND_STATUS_*); null on failure.
[[nodiscard]] zipFile FWZipOpen(const std::wstring& path, int append);

// Adds the local file as one entry and waits until it is written; 0 when written, otherwise a
// negative code. A file that cannot be opened adds nothing (-1). record (may be null) receives
// what the entry holds.
[[nodiscard]] int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip,
                           ZipEntryRecord* record = nullptr);

// FWZipAdd's entry with its bytes from read; localPath gives its date and, in the log, its
// size and name. An entry whose reading or writing fails part way keeps the bytes written so
// far and is closed; the log names it with their count, and the result is negative.
[[nodiscard]] int FWZipAddFrom(const ZipEntryReader& read, const std::wstring& localPath,
                               const std::wstring& entryName, zipFile zip, ZipEntryRecord* record = nullptr);
