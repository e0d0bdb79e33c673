/*
 * Opens a minizip writer with Win32 file access and adds single entries synchronously. FWZipOpen
 * has the shared function table filled before it is used. FWZipAdd and FWZipAddFrom each hand a
 * lambda to AddAndWait, which builds a queue on the open zip, lets the lambda submit one entry and
 * drains the queue, so the result is known on return.
 */
#include "archive/FWZip.h"

#include <windows.h>

#include <iowin32.h>

#include "foundation/FileUtility.h"

namespace {

// The ANSI-name variant: the build defines UNICODE, under which the plain table would take
// the name for a wide string.
zlib_filefunc64_def g_fileFunctions;
bool g_bFileFunctionsReady = false;

// Runs one entry through its own queue and waits for it.
template <typename AddToQueue>
int AddAndWait(zipFile zip, ZipEntryRecord* record, AddToQueue add) {
    ZipEntryQueue queue(zip);
    int code = 0;
    const ZipEntryQueue::Finished finished = [&code, record](int result, const ZipEntryRecord& written) {
        code = result;
        if (record) *record = written;
    };
    if (add(queue, finished) != 0) return -1;
    // finished writes to code through a reference, so the queue has to be drained before code is
    // returned.
    queue.Drain();
    return code;
}

}  // namespace

bool FW_ZIP_init() {
    if (!g_bFileFunctionsReady) {
        fill_win32_filefunc64A(&g_fileFunctions);
        g_bFileFunctionsReady = true;
    }
    return true;
}

zipFile FWZipOpen(const std::wstring& path, int append) {
    const std::string ansiPath = WideToAnsi(path);
    if (!FW_ZIP_init()) return nullptr;
    return zipOpen2_64(ansiPath.c_str(), append, nullptr, &g_fileFunctions);
}

int FWZipAdd(const std::wstring& localPath, const std::wstring& entryName, zipFile zip, ZipEntryRecord* record) {
    return AddAndWait(zip, record, [&](ZipEntryQueue& queue, const ZipEntryQueue::Finished& finished) {
        return queue.Add(localPath, entryName, finished);
    });
}

int FWZipAddFrom(const ZipEntryReader& read, const std::wstring& localPath, const std::wstring& entryName,
                 zipFile zip, ZipEntryRecord* record) {
    return AddAndWait(zip, record, [&](ZipEntryQueue& queue, const ZipEntryQueue::Finished& finished) {
        // AddFrom gives no result of its own, so 0 stands for queued here and the outcome comes
        // through finished.
        queue.AddFrom(read, localPath, entryName, finished);
        return 0;
    });
}
