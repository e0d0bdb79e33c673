#include "archive/ZipEntryQueue.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <io.h>
#include <new>
#include <utility>

#include "archive/DosTime.h"
#include "archive/Sha256.h"
#include "archive/ZipEntryName.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"

namespace {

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

struct ZipEntryQueue::Entry {
    std::string name;  // in the ANSI code page, as the zip stores it
    std::string extra;  // the Unicode Path field of a name beyond ASCII, in both headers
    std::wstring localPath;
    Finished finished;
    zip_fileinfo info = {};
    FILETIME modified = {};
    bool zip64 = false;            // sizes of 4 GB and more can be stored
    unsigned long long limit = 0;  // bytes the entry may hold
    unsigned long long read = 0;   // bytes taken from the reader so far
    bool ended = false;            // the reader gave its last byte
    unsigned long readError = 0;   // the failure that cut the content short
    int code = ZIP_OK;             // the first failure writing it
    bool opened = false;           // the entry exists in the zip
    bool writing = true;           // false after a failure: later pieces are dropped
    unsigned long long written = 0;
    uLong crc = 0;
    Sha256 hash;
};

ZipEntryQueue::ZipEntryQueue(zipFile zip, unsigned threads)
    : m_zip(zip), m_workers(threads, Z_DEFAULT_COMPRESSION), m_nLimit(2 * m_workers.Threads() + 2) {}

ZipEntryQueue::~ZipEntryQueue() { Drain(); }

int ZipEntryQueue::Add(const std::wstring& localPath, const std::wstring& entryName, Finished finished,
                       unsigned long long most, const OpenedCheck& check) {
    // A file that cannot be read must not leave an empty entry that looks like a real, empty log.
    _doserrno = 0;
    UniqueCFile local(::_wfopen(localPath.c_str(), L"rb"));
    if (!local) {
        // errno 13 says access denied for a file another program holds: the system's code tells.
        const unsigned long systemError = _doserrno;
        std::fprintf(stderr, "error %d opening %s for read (system error %lu)\n", errno,
                     WideToAnsi(localPath).c_str(), systemError);
        APP_LOG(LOG_ERROR, "FWZipAdd: %S cannot be opened for read (system error %lu)", localPath.c_str(), systemError);
        return -1;
    }
    FILE* const file = local.get();
    if (check && !check(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))), localPath)) return kRefused;
    unsigned long long left = most;
    AddFrom(
        [file, &left, &localPath, most](char* buffer, size_t size, unsigned long& error) {
            if (left == 0) {
                // A log that grows while it is read must not carry the entry past the size it
                // was chosen at: the limits counted that size.
                char more = 0;
                if (std::fread(&more, 1, 1, file) == 1)
                    APP_LOG(LOG_NOTICE, "FWZipAdd: %S grew after it was chosen; the entry keeps its first %llu bytes",
                            localPath.c_str(), most);
                return size_t(0);
            }
            size = static_cast<size_t>(std::min<unsigned long long>(size, left));
            _doserrno = 0;
            const size_t got = std::fread(buffer, 1, size, file);
            if (got < size && !std::feof(file)) error = _doserrno != 0 ? _doserrno : ERROR_READ_FAULT;
            left -= got;
            return got;
        },
        localPath, entryName, std::move(finished));
    return 0;
}

void ZipEntryQueue::AddFrom(const ZipEntryReader& read, const std::wstring& localPath,
                            const std::wstring& entryName, Finished finished) {
    auto entry = std::make_shared<Entry>();
    ZipEntryName stored = MakeZipEntryName(entryName);
    if (stored.replaced)
        APP_LOG(LOG_WARNING, "FWZipAdd: %S has characters the ANSI code page %u cannot hold: stored as %s, its "
                "Unicode Path field keeps the name", entryName.c_str(), ::GetACP(), stored.stored.c_str());
    entry->name = std::move(stored.stored);
    entry->extra = std::move(stored.extra);
    entry->localPath = localPath;
    entry->finished = std::move(finished);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (::GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &data)) {
        entry->modified = data.ftLastWriteTime;
        entry->info.dosDate = DosTimeOf(data.ftLastWriteTime);
        entry->zip64 = NeedsZip64((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
    entry->limit = entry->zip64 ? ~0ull : kZip64Threshold;

    // A piece is queued once the next one is read, so the last one is known for what it is.
    std::unique_ptr<DeflateChunk> chunk = TakeChunk();
    if (!chunk) {
        // Not even one piece: the entry is never opened, and it is told after those before it.
        Drain();
        entry->readError = ERROR_NOT_ENOUGH_MEMORY;
        Finish(*entry);
        return;
    }
    Fill(*chunk, *entry, read);
    for (bool first = true; chunk; first = false) {
        std::unique_ptr<DeflateChunk> next;
        if (!entry->ended && entry->readError == 0) {
            next = TakeChunk();
            if (next) {
                next->dictionary.assign(chunk->input.end() - kDeflateWindow, chunk->input.end());
                Fill(*next, *entry, read);
                if (next->input.empty()) Recycle(std::move(next));
            } else {
                entry->readError = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        chunk->last = !next;
        Queue(std::move(chunk), entry, first);
        chunk = std::move(next);
    }
}

std::unique_ptr<DeflateChunk> ZipEntryQueue::TakeChunk() {
    while (m_nInUse >= m_nLimit && !m_pieces.empty()) WriteOldest();
    std::unique_ptr<DeflateChunk> chunk;
    if (!m_spare.empty()) {
        chunk = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        try {
            chunk = std::make_unique<DeflateChunk>();
            chunk->input.reserve(kChunkSize);
            chunk->dictionary.reserve(kDeflateWindow);
        } catch (const std::bad_alloc&) {
            APP_LOG(LOG_ERROR, "ZipEntryQueue: no memory for a piece of %lu bytes", static_cast<unsigned long>(kChunkSize));
            return nullptr;
        }
    }
    chunk->dictionary.clear();
    chunk->input.clear();
    ++m_nInUse;
    return chunk;
}

void ZipEntryQueue::Recycle(std::unique_ptr<DeflateChunk> chunk) {
    --m_nInUse;
    m_spare.push_back(std::move(chunk));
}

void ZipEntryQueue::Fill(DeflateChunk& chunk, Entry& entry, const ZipEntryReader& read) {
    chunk.input.resize(kChunkSize);  // within the reserved capacity
    size_t got = 0;
    while (got < kChunkSize && !entry.ended && entry.readError == 0) {
        if (entry.read == entry.limit) {
            // Grown past what its header can describe since it was opened: it keeps what fits.
            entry.readError = ERROR_FILE_TOO_LARGE;
            break;
        }
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(kChunkSize - got, entry.limit - entry.read));
        unsigned long error = 0;
        const size_t n = read(reinterpret_cast<char*>(chunk.input.data()) + got, want, error);
        got += n;
        entry.read += n;
        if (error != 0) {
            std::fprintf(stderr, "error reading %s\n", entry.name.c_str());
            entry.readError = error;
        } else if (n == 0) {
            entry.ended = true;
        }
    }
    chunk.input.resize(got);
}

void ZipEntryQueue::Queue(std::unique_ptr<DeflateChunk> chunk, const std::shared_ptr<Entry>& entry, bool first) {
    DeflateChunk& queued = *chunk;
    m_pieces.push_back(Piece{std::move(chunk), entry, first});
    m_workers.Submit(queued);
    WriteDeflated();
}

void ZipEntryQueue::WriteDeflated() {
    while (!m_pieces.empty() && m_workers.IsDone(*m_pieces.front().chunk)) {
        Write(m_pieces.front());
        Recycle(std::move(m_pieces.front().chunk));
        m_pieces.pop_front();
    }
}

void ZipEntryQueue::WriteOldest() {
    m_workers.Wait(*m_pieces.front().chunk);
    WriteDeflated();
}

void ZipEntryQueue::Drain() {
    while (!m_pieces.empty()) WriteOldest();
}

void ZipEntryQueue::Write(Piece& piece) {
    Entry& entry = *piece.entry;
    const DeflateChunk& chunk = *piece.chunk;
    if (piece.first) {
        // Raw: the pieces come deflated; the level only sets the entry's flag bits as usual.
        const void* extra = entry.extra.empty() ? nullptr : entry.extra.data();
        const uInt extraSize = static_cast<uInt>(entry.extra.size());
        const int err = zipOpenNewFileInZip2_64(m_zip, entry.name.c_str(), &entry.info, extra, extraSize, extra,
                                                extraSize, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1,
                                                entry.zip64 ? 1 : 0);
        if (err != ZIP_OK) {
            std::fprintf(stderr, "error in opening %s in zip\n", entry.name.c_str());
            entry.code = err;
            entry.writing = false;
        } else {
            entry.opened = true;
        }
    }
    if (entry.writing) {
        int status = chunk.status;
        if (status == Z_OK && chunk.outputSize > 0)
            status = zipWriteInFileInZip(m_zip, chunk.output.data(), static_cast<unsigned>(chunk.outputSize));
        if (status < 0) {
            std::fprintf(stderr, "error writing %s in zip\n", entry.name.c_str());
            entry.code = status;
            entry.writing = false;
        } else {
            entry.written += chunk.input.size();
            entry.crc = crc32_combine(entry.crc, chunk.crc, static_cast<z_off_t>(chunk.input.size()));
            (void)entry.hash.Update(chunk.input.data(), chunk.input.size());
        }
    }
    if (chunk.last) Finish(entry);
}

void ZipEntryQueue::Finish(Entry& entry) {
    if (entry.opened) {
        const int closed = zipCloseFileInZipRaw64(m_zip, entry.written, entry.crc);
        if (closed != ZIP_OK) {
            std::fprintf(stderr, "error closing %s in the zip\n", entry.name.c_str());
            if (entry.code == ZIP_OK) entry.code = closed;
        }
    }
    if (entry.readError != 0 && entry.code == ZIP_OK) entry.code = -1;

    ZipEntryRecord record;
    record.added = entry.opened;
    record.size = entry.written;
    record.sha256 = entry.hash.HexDigest();
    record.modified = entry.modified;
    // An entry cut short carries the CRC of the bytes it holds, so it looks complete to any zip
    // reader. The log, packed last and delivered with the archive, tells which one it is.
    if (entry.opened && entry.readError == ERROR_FILE_TOO_LARGE)
        APP_LOG(LOG_ERROR, "FWZipAdd: entry %s is cut short: %llu of %llu bytes, %S grew past 4 GB while it was read",
                entry.name.c_str(), entry.written, FileSizeOf(entry.localPath), entry.localPath.c_str());
    else if (entry.opened && entry.readError != 0)
        APP_LOG(LOG_ERROR, "FWZipAdd: entry %s is cut short: %llu of %llu bytes, reading %S failed (error %lu)",
                entry.name.c_str(), entry.written, FileSizeOf(entry.localPath), entry.localPath.c_str(),
                entry.readError);
    else if (entry.opened && entry.code != ZIP_OK)
        APP_LOG(LOG_ERROR, "FWZipAdd: entry %s is cut short: %llu of %llu bytes, writing the archive failed (%d)",
                entry.name.c_str(), entry.written, FileSizeOf(entry.localPath), entry.code);
    if (entry.finished) entry.finished(entry.code, record);
}
