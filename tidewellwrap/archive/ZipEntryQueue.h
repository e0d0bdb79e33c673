#pragma once
// The entries of one zip, packed on every core. The calling thread reads each file once, in
// order, in pieces of kChunkSize bytes that DeflateWorkers deflate while it reads on, and writes
// the deflated pieces in their order through minizip's raw mode: the archive is the same, byte
// for byte, whatever the threads' timing. A few pieces per thread are in memory at any time,
// whatever the size of the files.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <zip.h>

#include "archive/DeflateWorkers.h"

// What went into the zip for one entry: the bytes it holds (their count and SHA-256, taken from
// the same single read that fed the zip) and the local file's last-write time (UTC).
struct ZipEntryRecord {
    bool added = false;  // the entry exists in the zip, complete or cut short
    unsigned long long size = 0;
    std::string sha256;
    FILETIME modified = {};
};

// Entries of this many bytes or more are written as zip64: their deflated size may pass the
// 32-bit fields (deflate adds at most a few hundred KB to 4 GB it cannot shrink, stored blocks
// and the pieces' flushes). The margin is kept small because minizip leaves the zip64 field of a
// local header empty when the sizes end up below 4 GB, which 7-Zip warns about. Smaller entries
// stay plain, as every zip reader knows them; one that grows past this while it is read is cut
// short here, since its header was written without room for larger sizes.
constexpr unsigned long long kZip64Threshold = 0xFFFFFFFFull - (4ull << 20);

// Whether an entry expected to hold size bytes is written as zip64.
constexpr bool NeedsZip64(unsigned long long size) { return size >= kZip64Threshold; }

// Gives up to size bytes of an entry's content in buffer and returns how many came, 0 at the
// end. A read that fails sets error (a system error code, never 0) and returns the bytes that
// came before the failure.
using ZipEntryReader = std::function<size_t(char* buffer, size_t size, unsigned long& error)>;

class ZipEntryQueue {
public:
    // Told once per entry, in archive order, when the entry is complete in the zip or failed:
    // 0 or a negative code, and what the entry holds.
    using Finished = std::function<void(int code, const ZipEntryRecord& record)>;

    // Files larger than this are deflated in pieces on several threads, smaller ones whole.
    static constexpr size_t kChunkSize = size_t(1) << 20;

    // zip stays the caller's; it must be open with no entry open.
    explicit ZipEntryQueue(zipFile zip, unsigned threads = DeflateWorkers::DefaultCount());
    // Writes what is still queued.
    ~ZipEntryQueue();
    ZipEntryQueue(const ZipEntryQueue&) = delete;
    ZipEntryQueue& operator=(const ZipEntryQueue&) = delete;

    // Whether the file opened for an entry is the one meant (false: it is not read).
    using OpenedCheck = std::function<bool(HANDLE file, const std::wstring& localPath)>;

    // Add's answer for a file that check refused: nothing added, and no failure.
    static constexpr int kRefused = 1;

    // Reads the local file into the queue, at most most bytes of it. One that cannot be opened
    // adds nothing: -1, with finished never called; one that check refuses neither: kRefused.
    // Otherwise 0, and finished tells the outcome.
    int Add(const std::wstring& localPath, const std::wstring& entryName, Finished finished,
            unsigned long long most = ~0ull, const OpenedCheck& check = nullptr);
    // Add with the content from read; localPath gives the entry's date and, in the log, the
    // file's name and size. An entry whose reading fails part way keeps the bytes read before.
    void AddFrom(const ZipEntryReader& read, const std::wstring& localPath, const std::wstring& entryName,
                 Finished finished);
    // Writes everything queued: every entry added so far has been finished when it returns.
    void Drain();

private:
    struct Entry;
    struct Piece {
        std::unique_ptr<DeflateChunk> chunk;
        std::shared_ptr<Entry> entry;
        bool first;
    };

    // A piece's buffers, once fewer than the limit are in use (writing the oldest until then);
    // null when memory ran out.
    std::unique_ptr<DeflateChunk> TakeChunk();
    void Recycle(std::unique_ptr<DeflateChunk> chunk);
    // Fills chunk's input from read up to kChunkSize bytes, the end or a failure.
    void Fill(DeflateChunk& chunk, Entry& entry, const ZipEntryReader& read);
    void Queue(std::unique_ptr<DeflateChunk> chunk, const std::shared_ptr<Entry>& entry, bool first);
    // Writes the pieces at the front that are deflated, without waiting.
    void WriteDeflated();
    // Waits for the front piece and writes it.
    void WriteOldest();
    void Write(Piece& piece);
    void Finish(Entry& entry);

    zipFile m_zip;
    DeflateWorkers m_workers;
    const size_t m_nLimit;  // pieces in use at most: queued, deflating, read ahead
    size_t m_nInUse = 0;
    std::deque<Piece> m_pieces;  // in archive order
    std::vector<std::unique_ptr<DeflateChunk>> m_spare;
};
