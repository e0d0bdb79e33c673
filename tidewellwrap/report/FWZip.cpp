#include "report/FWZip.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <iowin32.h>

#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "report/Sha256.h"

namespace {

constexpr size_t kReadBufferSize = 0x4000;

// The ANSI-name variant: the build defines UNICODE, under which the plain table would take
// the name for a wide string.
zlib_filefunc64_def g_fileFunctions;
bool g_bFileFunctionsReady = false;
std::unique_ptr<char[]> g_readBuffer;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueCFile = std::unique_ptr<FILE, FileCloser>;

// The size the file has now; 0 when it cannot be read.
unsigned long long FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

bool FW_ZIP_init() {
    if (!g_bFileFunctionsReady) {
        fill_win32_filefunc64A(&g_fileFunctions);
        g_bFileFunctionsReady = true;
    }
    if (!g_readBuffer) {
        g_readBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
        if (!g_readBuffer) {
            std::fprintf(stderr, "FW_ZIP_init error\n");
            return false;
        }
    }
    return true;
}

void FW_ZIP_release() { g_readBuffer.reset(); }

zipFile FWZipOpen(const std::wstring& path, int append) {
    const std::string ansiPath = WideToAnsi(path);
    if (!FW_ZIP_init()) return nullptr;
    return zipOpen2_64(ansiPath.c_str(), append, nullptr, &g_fileFunctions);
}

unsigned long DosTimeOfFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The zone rules of the file's own date, so a summer file keeps its summer hour.
    SYSTEMTIME utc, local;
    FILETIME localFileTime;
    WORD date = 0, time = 0;
    if (!::FileTimeToSystemTime(&data.ftLastWriteTime, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &localFileTime) ||
        !::FileTimeToDosDateTime(&localFileTime, &date, &time))
        return 0;
    return (static_cast<unsigned long>(date) << 16) | time;
}

int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip, ZipEntryRecord* record) {
    // The local file is opened before the entry: a file that cannot be read must not leave
    // an empty entry that looks like a real, empty log.
    UniqueCFile local(::_wfopen(localPath.c_str(), L"rb"));
    if (!local) {
        std::fprintf(stderr, "error %d opening %s for read\n", errno, WideToAnsi(localPath).c_str());
        return -1;
    }
    FILE* const file = local.get();
    return FWZipAddFrom(
        [file](char* buffer, size_t size, unsigned long& error) {
            _doserrno = 0;
            const size_t got = std::fread(buffer, 1, size, file);
            if (got < size && !std::feof(file)) error = _doserrno != 0 ? _doserrno : ERROR_READ_FAULT;
            return got;
        },
        localPath, entryName, zip, record);
}

int FWZipAddFrom(const ZipEntryReader& read, const std::wstring& localPath, const std::wstring& entryName,
                 zipFile zip, ZipEntryRecord* record) {
    const std::string ansiEntry = WideToAnsi(entryName);
    if (!g_readBuffer && !FW_ZIP_init()) return -1;

    zip_fileinfo info = {};
    info.dosDate = DosTimeOfFile(localPath);
    int err = zipOpenNewFileInZip(zip, ansiEntry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (err != ZIP_OK) {
        std::fprintf(stderr, "error in opening %s in zip\n", ansiEntry.c_str());
        return err;
    }

    Sha256 hash;
    unsigned long long written = 0;
    unsigned long readError = 0;
    size_t got = 0;
    do {
        got = read(g_readBuffer.get(), kReadBufferSize, readError);
        if (readError != 0) {
            std::fprintf(stderr, "error reading %s\n", ansiEntry.c_str());
            err = -1;
        }
        if (got > 0) {
            const int status = zipWriteInFileInZip(zip, g_readBuffer.get(), static_cast<unsigned>(got));
            if (status < 0) {
                std::fprintf(stderr, "error writing %s in zip\n", ansiEntry.c_str());
                err = status;
                break;
            }
            written += got;
            (void)hash.Update(g_readBuffer.get(), got);
        }
    } while (err == ZIP_OK && got > 0);

    // Closed whatever happened: an entry left open would be closed by the next one anyway. Closing
    // flushes the last compressed bytes, so a failure here loses data too.
    const int closed = zipCloseFileInZip(zip);
    if (closed != ZIP_OK) {
        std::fprintf(stderr, "error closing %s in the zip\n", ansiEntry.c_str());
        if (err == ZIP_OK) err = closed;
    }
    if (record) {
        record->added = true;
        record->size = written;
        record->sha256 = hash.HexDigest();
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data))
            record->modified = data.ftLastWriteTime;
    }
    // An entry cut short carries the CRC of the bytes it holds, so it looks complete to any zip
    // reader. The log, packed last and delivered with the archive, tells which one it is.
    if (readError != 0)
        APP_LOG(LOG_ERROR, "FWZipAdd: entry %s is cut short: %llu of %llu bytes, reading %S failed (error %lu)",
                ansiEntry.c_str(), written, FileSizeOf(localPath), localPath.c_str(), readError);
    else if (err != ZIP_OK)
        APP_LOG(LOG_ERROR, "FWZipAdd: entry %s is cut short: %llu of %llu bytes, writing the archive failed (%d)",
                ansiEntry.c_str(), written, FileSizeOf(localPath), err);
    return err;
}
