#include "report/FWZip.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <iowin32.h>

#include "foundation/FileUtility.h"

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

int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip) {
    const std::string ansiLocal = WideToAnsi(localPath);
    const std::string ansiEntry = WideToAnsi(entryName);
    if (!g_readBuffer && !FW_ZIP_init()) return -1;

    zip_fileinfo info = {};
    info.dosDate = DosTimeOfFile(localPath);

    // The local file is opened before the entry: a file that cannot be read must not leave
    // an empty entry that looks like a real, empty log.
    UniqueCFile local(::_wfopen(localPath.c_str(), L"rb"));
    if (!local) {
        std::fprintf(stderr, "error %d opening %s for read\n", errno, ansiLocal.c_str());
        return -1;
    }

    int err = zipOpenNewFileInZip(zip, ansiEntry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (err != ZIP_OK) {
        std::fprintf(stderr, "error in opening %s in zip\n", ansiEntry.c_str());
        return err;
    }

    size_t got = 0;
    do {
        got = std::fread(g_readBuffer.get(), 1, kReadBufferSize, local.get());
        if (got < kReadBufferSize && !std::feof(local.get())) {
            std::fprintf(stderr, "error reading %s\n", ansiEntry.c_str());
            err = -1;
        }
        if (got > 0) {
            const int written = zipWriteInFileInZip(zip, g_readBuffer.get(), static_cast<unsigned>(got));
            if (written < 0) {
                std::fprintf(stderr, "error writing %s in zip\n", ansiEntry.c_str());
                err = written;
                break;
            }
        }
    } while (err == ZIP_OK && got > 0);

    local.reset();
    if (err == ZIP_OK) {
        // Closing flushes the last compressed bytes: a failure here loses data too.
        err = zipCloseFileInZip(zip);
        if (err != ZIP_OK) std::fprintf(stderr, "error closing %s in the zip\n", ansiEntry.c_str());
    }
    return err;
}
