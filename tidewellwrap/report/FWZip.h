#pragma once
// The thin layer over minizip's zip writer: one file becomes one deflated entry.
#include <cstddef>
#include <functional>
#include <string>

#include <windows.h>

#include <zip.h>

// Sets up the Win32 file functions (first call only) and the shared read buffer.
[[nodiscard]] bool FW_ZIP_init();

// Frees the shared read buffer; the next FW_ZIP_init allocates it again.
void FW_ZIP_release();

// Opens the zip writer on path (append is one of minizip's APPEND_STATUS_*); null on failure.
[[nodiscard]] zipFile FWZipOpen(const std::wstring& path, int append);

// What went into the zip for one entry: the bytes it holds (their count and SHA-256, taken in
// the same read that fed the zip) and the local file's last-write time (UTC).
struct ZipEntryRecord {
    bool added = false;  // the entry exists in the zip, complete or cut short
    unsigned long long size = 0;
    std::string sha256;
    FILETIME modified = {};
};

// Adds the local file as one entry; 0 when written, otherwise a negative code. A file that
// cannot be opened adds nothing (-1). record (may be null) receives what the entry holds.
[[nodiscard]] int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip,
                           ZipEntryRecord* record = nullptr);

// Gives up to size bytes of an entry's content in buffer and returns how many came, 0 at the
// end. A read that fails sets error (a system error code, never 0) and returns the bytes that
// came before the failure.
using ZipEntryReader = std::function<size_t(char* buffer, size_t size, unsigned long& error)>;

// FWZipAdd's entry with its bytes from read; localPath gives its date and, in the log, its
// size and name. An entry whose reading or writing fails part way keeps the bytes written so
// far and is closed; the log names it with their count, and the result is negative.
[[nodiscard]] int FWZipAddFrom(const ZipEntryReader& read, const std::wstring& localPath,
                               const std::wstring& entryName, zipFile zip, ZipEntryRecord* record = nullptr);

// The DOS date (high word) and time (low word) of a file's last-write time in local time;
// 0 when it cannot be read or does not fit the DOS range.
unsigned long DosTimeOfFile(const std::wstring& path);
