#include "payload/ParallelExtraction.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "7zCrc.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "payload/BlockDecoder.h"
#include "payload/EntryFile.h"
#include "payload/Extract7z.h"
#include "payload/ExtractFailure.h"

namespace {

enum class BlockState { Waiting, Decoding, Checked, Failed };

struct VirtualMemTraits {
    using type = Byte*;
    static type invalid() noexcept { return nullptr; }
    static void close(type p) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
};
using UniqueBlockBuffer = UniqueHandle<VirtualMemTraits>;

// Pages are first touched this far ahead of the decoder, and this much at a time.
constexpr size_t kTouchAhead = size_t(32) << 20;
constexpr size_t kTouchChunk = size_t(1) << 20;
constexpr size_t kNotPinned = SIZE_MAX;

size_t PageSize() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

// Pages are given back in steps of this many bytes (whole pages): one system call per step
// rather than per file.
size_t ReleaseStep(size_t page) { return (size_t(1) << 20) / page * page; }

// One solid block's unpacked data and how far it has come.
struct BlockSlot {
    BlockState state = BlockState::Waiting;
    UniqueBlockBuffer buffer;  // freed once decoding is over and every file of it is finished
    size_t decoded = 0;        // bytes at the start that are final
    size_t reach = 0;          // below it the decoder reads nothing any more
    size_t released = 0;       // bytes at the start whose pages are given back
    size_t pinned = kNotPinned;  // while the page toucher works from here on: kept in memory
    uint32_t remaining = 0;    // files not yet finished
};

class Extraction {
public:
    Extraction(const CSzArEx& db, ILookInStreamPtr stream, const ExtractPlan& plan,
               const std::vector<OutputPath>& outputs)
        : m_db(db), m_stream(stream), m_plan(plan), m_outputs(outputs), m_slots(plan.blocks.size()),
          m_finished(plan.files.size(), 0), m_nPage(PageSize()), m_nReleaseStep(ReleaseStep(m_nPage)) {
        for (size_t b = 0; b < plan.blocks.size(); ++b) {
            m_slots[b].remaining = plan.blocks[b].files;
            m_nLargest = std::max<uint64_t>(m_nLargest, plan.blocks[b].size);
        }
    }

    void DecodeBlocks();
    void TouchPages();
    void WriteFiles();
    // Ends every thread's work: a thread could not start or ran out of memory.
    void Cancel(int code);
    // 0, or the failure's code after its log line; call once every thread has ended.
    int Result(ExtractFailure* failure) const;

private:
    // Abandons, MayStart, LowestNeeded and Release expect m_mutex held; the others take it.
    bool Abandons(uint32_t entry) const { return m_bCancelled || m_failure.Stops(entry); }
    // Whether block b may be allocated now: the blocks still held plus b stay within the largest
    // block, so memory never goes above one block whatever the archive.
    bool MayStart(uint32_t b) const;
    void Offer(const ExtractFailure& failure);
    // False when the writer should take no further file.
    bool WriteFile(size_t index);
    void FileDone(size_t index);
    // The end of what the page toucher may touch in block b now.
    size_t TouchLimit(uint32_t b) const;
    // The lowest offset of block b that a file not yet finished needs.
    uint64_t LowestNeeded(uint32_t b);
    // Gives back the pages of block b that neither a file nor the decoder needs any more, and
    // frees the block once nothing needs it; true when memory was given back.
    bool Release(uint32_t b);

    const CSzArEx& m_db;
    ILookInStreamPtr m_stream;  // read by the decoder thread alone
    const ExtractPlan& m_plan;
    const std::vector<OutputPath>& m_outputs;
    std::atomic<size_t> m_nNext{0};  // the next file for a writer to take

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    std::vector<BlockSlot> m_slots;
    std::vector<char> m_finished;  // per file
    size_t m_nLowFile = 0;         // no file before it is unfinished
    bool m_bDecoderEnded = false;
    FirstFailure m_failure;
    bool m_bCancelled = false;
    int m_nCancelCode = 0;

    const size_t m_nPage;
    const size_t m_nReleaseStep;
    uint64_t m_nLargest = 0;
};

bool Extraction::MayStart(uint32_t b) const {
    uint64_t held = 0;
    for (uint32_t i = 0; i < b; ++i) {
        const BlockSlot& slot = m_slots[i];
        if (!slot.buffer) continue;
        // A block still decoding keeps its whole size.
        if (slot.state == BlockState::Decoding) return false;
        held += m_plan.blocks[i].size - slot.released;
    }
    return held + m_plan.blocks[b].size <= m_nLargest;
}

void Extraction::DecodeBlocks() {
    for (uint32_t b = 0; b < m_plan.blocks.size(); ++b) {
        const PlannedBlock& block = m_plan.blocks[b];
        BlockSlot& slot = m_slots[b];
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return Abandons(block.firstEntry) || MayStart(b); });
            if (Abandons(block.firstEntry)) break;
        }
        const size_t size = static_cast<size_t>(block.size);
        SRes res = SZ_OK;
        UniqueBlockBuffer buffer;
        if (size != block.size) {
            res = SZ_ERROR_MEM;
        } else if (size != 0) {
            buffer.reset(static_cast<Byte*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)));
            if (!buffer) res = SZ_ERROR_MEM;
        }
        Byte* const data = buffer.get();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot.buffer = std::move(buffer);
            slot.state = BlockState::Decoding;
        }
        if (res == SZ_OK) {
            APP_LOG(LOG_TRACE, "Extract7z: unpacking solid block %u", block.folder);
            res = DecodeBlock(m_db, m_stream, block.folder, data, size, [&](size_t decoded, size_t reach) {
                std::lock_guard<std::mutex> lock(m_mutex);
                slot.decoded = decoded;
                // A block CRC is checked over the whole block at the end: keep it all until then.
                if (!block.hasCrc) slot.reach = reach;
                Release(b);
                m_changed.notify_all();
                return !Abandons(block.firstEntry);
            });
            if (res == SZ_OK) APP_LOG(LOG_TRACE, "Extract7z: solid block %u unpacked, %Iu bytes", block.folder, size);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (res == SZ_OK) {
            slot.decoded = size;
            slot.state = BlockState::Checked;
        } else {
            slot.state = BlockState::Failed;
            if (!Abandons(block.firstEntry))
                m_failure.Offer(ExtractFailure{block.firstEntry, res, FailureStep::Block, block.folder});
        }
        slot.reach = size;
        Release(b);
        m_changed.notify_all();
        if (res != SZ_OK) break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDecoderEnded = true;
    m_changed.notify_all();
}

// The first write to each page of a fresh buffer is costly (over 10 us a page under a virtual
// machine: more than half a second for 200 MB, all of it on the decoder's path). This thread
// makes those first writes a little ahead of the decoder, on the other processor. Each page is
// touched with an interlocked OR of zero, which never changes a byte, even one the decoder has
// just written; a pinned range is neither given back nor freed until the touch is over.
void Extraction::TouchPages() {
    for (uint32_t b = 0; b < m_plan.blocks.size(); ++b) {
        BlockSlot& slot = m_slots[b];
        size_t at = 0;
        for (;;) {
            Byte* start = nullptr;
            size_t length = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] {
                    if (m_bCancelled || m_bDecoderEnded) return true;
                    if (slot.state == BlockState::Waiting) return false;
                    return slot.state != BlockState::Decoding || TouchLimit(b) > std::max({at, slot.decoded, slot.released});
                });
                if (m_bCancelled || m_bDecoderEnded) return;
                if (slot.state != BlockState::Decoding) break;  // on to the next block
                at = std::max({at, slot.decoded, slot.released});
                at = (at + m_nPage - 1) / m_nPage * m_nPage;
                const size_t limit = TouchLimit(b);
                if (at >= limit) continue;
                length = std::min(limit - at, kTouchChunk);
                start = slot.buffer.get() + at;
                slot.pinned = at;
            }
            for (size_t i = 0; i < length; i += m_nPage)
                ::InterlockedOr(reinterpret_cast<volatile LONG*>(start + i), 0);
            std::lock_guard<std::mutex> lock(m_mutex);
            slot.pinned = kNotPinned;
            at += length;
            // Giving back or freeing may have waited for the pin.
            if (Release(b)) m_changed.notify_all();
        }
    }
}

size_t Extraction::TouchLimit(uint32_t b) const {
    const BlockSlot& slot = m_slots[b];
    if (!slot.buffer) return 0;
    const size_t size = static_cast<size_t>(m_plan.blocks[b].size);
    // A block decoded whole keeps all its pages until it is done: touch them all.
    if (!m_plan.blocks[b].inSteps) return size;
    return std::min(size, slot.decoded + kTouchAhead);
}

void Extraction::WriteFiles() {
    for (;;) {
        const size_t next = m_nNext.fetch_add(1);
        if (next >= m_plan.files.size()) return;
        const bool goOn = WriteFile(next);
        FileDone(next);
        if (!goOn) return;
    }
}

bool Extraction::WriteFile(size_t index) {
    const PlannedFile& file = m_plan.files[index];
    const Byte* data = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (file.block != kNoBlock) {
            const PlannedBlock& block = m_plan.blocks[file.block];
            const BlockSlot& slot = m_slots[file.block];
            m_changed.wait(lock, [&] {
                if (Abandons(file.entry)) return true;
                if (slot.state == BlockState::Waiting) return m_bDecoderEnded;
                return slot.state != BlockState::Decoding || FileBytesReady(file, block, slot.decoded, false);
            });
            if (Abandons(file.entry)) return false;
            if (slot.state == BlockState::Waiting) {
                // The decoder ended before this block with nothing on record; never leave it unreported.
                m_failure.Offer(ExtractFailure{file.entry, SZ_ERROR_FAIL, FailureStep::Block, block.folder});
                m_changed.notify_all();
                return false;
            }
            // Not ready although decoding is over: the block failed, and that failure is on record.
            if (!FileBytesReady(file, block, slot.decoded, slot.state == BlockState::Checked)) return false;
            if (file.offset > block.size || file.size > block.size - file.offset) {
                m_failure.Offer(ExtractFailure{file.entry, SZ_ERROR_FAIL, FailureStep::Bounds, 0});
                m_changed.notify_all();
                return false;
            }
            // The file is unfinished, so its pages stay.
            data = slot.buffer.get() + file.offset;
        } else if (Abandons(file.entry)) {
            return false;
        }
    }

    const size_t size = static_cast<size_t>(file.size);
    if (file.hasCrc && file.block != kNoBlock && CrcCalc(data, size) != file.crc) {
        Offer(ExtractFailure{file.entry, SZ_ERROR_CRC, FailureStep::Crc, 0});
        return false;
    }
    DWORD attributes = file.hasAttributes ? StoredToWindowsAttributes(file.attributes) : 0;
    // A new file carries the archive bit alone already.
    if (attributes == FILE_ATTRIBUTE_ARCHIVE) attributes = 0;
    const EntryFileResult written = WriteEntryFile(m_outputs[file.entry], data, size, attributes);
    if (!written.ok) {
        Offer(ExtractFailure{file.entry, kExtract7zOutputFailed, written.step, written.systemError});
        return false;
    }
    return true;
}

void Extraction::FileDone(size_t index) {
    const PlannedFile& file = m_plan.files[index];
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished[index] = 1;
    if (file.block == kNoBlock) return;
    --m_slots[file.block].remaining;
    if (Release(file.block)) m_changed.notify_all();
}

uint64_t Extraction::LowestNeeded(uint32_t b) {
    const std::vector<PlannedFile>& files = m_plan.files;
    // Files without data need no block bytes.
    while (m_nLowFile < files.size() && (m_finished[m_nLowFile] || files[m_nLowFile].block == kNoBlock))
        ++m_nLowFile;
    if (m_nLowFile == files.size()) return m_plan.blocks[b].size;
    // Files are taken in archive order: a block's later files lie at higher offsets, and a
    // later block's files come after all of an earlier block's.
    const PlannedFile& low = files[m_nLowFile];
    if (low.block == b) return low.offset;
    return low.block < b ? 0 : m_plan.blocks[b].size;
}

bool Extraction::Release(uint32_t b) {
    BlockSlot& slot = m_slots[b];
    if (!slot.buffer) return false;
    const bool decoding = slot.state == BlockState::Decoding;
    if (!decoding && slot.remaining == 0) {
        if (slot.pinned != kNotPinned) return false;
        slot.buffer.reset();
        return true;
    }
    const uint64_t upTo = std::min<uint64_t>({slot.reach, LowestNeeded(b), slot.pinned});
    const size_t end = static_cast<size_t>(upTo) / m_nReleaseStep * m_nReleaseStep;
    if (end <= slot.released) return false;
    ::VirtualFree(slot.buffer.get() + slot.released, end - slot.released, MEM_DECOMMIT);
    slot.released = end;
    return true;
}

void Extraction::Offer(const ExtractFailure& failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure.Offer(failure);
    m_changed.notify_all();
}

void Extraction::Cancel(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bCancelled) m_nCancelCode = code;
    m_bCancelled = true;
    m_changed.notify_all();
}

int Extraction::Result(ExtractFailure* found) const {
    if (m_bCancelled) {
        APP_LOG(LOG_ERROR, "Extract7z: extraction threads failed (%d)", m_nCancelCode);
        if (found) *found = ExtractFailure{0, m_nCancelCode, FailureStep::Block, 0};
        return m_nCancelCode;
    }
    if (!m_failure.IsSet()) return kExtract7zOk;
    const ExtractFailure& failure = m_failure.Get();
    if (found) *found = failure;
    const wchar_t* path = m_outputs[failure.entry].path.c_str();
    switch (failure.step) {
    case FailureStep::Block:
        if (failure.code == SZ_ERROR_CRC)
            APP_LOG(LOG_ERROR, "Extract7z: solid block %u fails its CRC check (it starts with %S)", failure.detail, path);
        break;
    case FailureStep::Crc:
        APP_LOG(LOG_ERROR, "Extract7z: %S fails its CRC check", path);
        break;
    case FailureStep::Bounds:
        break;
    case FailureStep::Create:
        APP_LOG(LOG_ERROR, "Extract7z: cannot create %S (%lu)", path, failure.detail);
        break;
    case FailureStep::Write:
        APP_LOG(LOG_ERROR, "Extract7z: cannot write %S (%lu)", path, failure.detail);
        break;
    case FailureStep::Close:
        APP_LOG(LOG_ERROR, "Extract7z: cannot close %S (%lu)", path, failure.detail);
        break;
    }
    return failure.code;
}

// No exception may end a thread (that would end the process): it cancels the extraction.
template <typename F>
void RunGuarded(Extraction& extraction, F body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc&) {
        extraction.Cancel(SZ_ERROR_MEM);
    } catch (const std::exception&) {
        extraction.Cancel(SZ_ERROR_THREAD);
    }
}

}  // namespace

int ExtractFiles(const CSzArEx& db, ILookInStreamPtr stream, const ExtractPlan& plan,
                 const std::vector<OutputPath>& outputs, ExtractFailure* failure) {
    Extraction extraction(db, stream, plan, outputs);
    std::vector<std::thread> threads;
    threads.reserve(2 + kWriterThreads);
    {
        ScopeExit joinAll([&] {
            for (std::thread& thread : threads) thread.join();
        });
        try {
            threads.emplace_back([&] { RunGuarded(extraction, [&] { extraction.DecodeBlocks(); }); });
            threads.emplace_back([&] { RunGuarded(extraction, [&] { extraction.TouchPages(); }); });
            for (unsigned i = 0; i < kWriterThreads; ++i)
                threads.emplace_back([&] { RunGuarded(extraction, [&] { extraction.WriteFiles(); }); });
        } catch (const std::system_error&) {
            extraction.Cancel(SZ_ERROR_THREAD);
        }
    }
    return extraction.Result(failure);
}
