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

enum class BlockState { Decoding, Checked, Failed };

struct VirtualMemTraits {
    using type = Byte*;
    static type invalid() noexcept { return nullptr; }
    static void close(type p) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
};
using UniqueBlockBuffer = UniqueHandle<VirtualMemTraits>;

size_t PageSize() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

class Extraction {
public:
    Extraction(const CSzArEx& db, ILookInStreamPtr stream, const ExtractPlan& plan,
               const std::vector<std::wstring>& paths)
        : m_db(db), m_stream(stream), m_plan(plan), m_paths(paths), m_remaining(plan.blocks.size()),
          m_finished(plan.files.size(), 0), m_nPageSize(PageSize()) {
        for (size_t b = 0; b < plan.blocks.size(); ++b) m_remaining[b] = plan.blocks[b].files;
    }

    void DecodeBlocks();
    void WriteFiles();
    // Ends every thread's work: a thread could not start or ran out of memory.
    void Cancel(int code);
    // 0, or the failure's code after its log line; call once every thread has ended.
    int Result() const;

private:
    // Guarded by m_mutex.
    bool Abandons(uint32_t entry) const { return m_bCancelled || m_failure.Stops(entry); }
    void Offer(const ExtractFailure& failure);
    // False when the writer should take no further file.
    bool WriteFile(const PlannedFile& file);
    void FileDone(size_t index);
    // Guarded by m_mutex: the lowest offset of the held block that a file not yet finished needs.
    uint64_t LowestNeeded(uint32_t block);
    // Guarded by m_mutex: gives back the pages of the held block below upTo.
    void Release(size_t upTo);

    const CSzArEx& m_db;
    ILookInStreamPtr m_stream;  // read by the decoder thread alone
    const ExtractPlan& m_plan;
    const std::vector<std::wstring>& m_paths;
    std::atomic<size_t> m_nNext{0};  // the next file for a writer to take

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    uint32_t m_nHeld = kNoBlock;  // the block whose data the buffer holds
    const Byte* m_pData = nullptr;
    size_t m_nDecoded = 0;
    BlockState m_state = BlockState::Decoding;
    bool m_bDecoderEnded = false;
    std::vector<uint32_t> m_remaining;  // per block: files not yet finished
    std::vector<char> m_finished;       // per file
    size_t m_nLowFile = 0;              // no file before it is unfinished
    size_t m_nReleased = 0;             // bytes at the held block's start already given back
    FirstFailure m_failure;
    bool m_bCancelled = false;
    int m_nCancelCode = 0;

    const size_t m_nPageSize;
    UniqueBlockBuffer m_buffer;  // owned by the decoder thread
};

void Extraction::DecodeBlocks() {
    for (uint32_t b = 0; b < m_plan.blocks.size(); ++b) {
        const PlannedBlock& block = m_plan.blocks[b];
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return Abandons(block.firstEntry) || b == 0 || m_remaining[b - 1] == 0; });
            if (Abandons(block.firstEntry)) break;
            m_nHeld = kNoBlock;
            m_pData = nullptr;
        }
        // Every file of the previous block is finished: its data can go before the next is made.
        m_buffer.reset();
        const size_t size = static_cast<size_t>(block.size);
        SRes res = SZ_OK;
        if (size != block.size) {
            res = SZ_ERROR_MEM;
        } else if (size != 0) {
            m_buffer.reset(static_cast<Byte*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)));
            if (!m_buffer) res = SZ_ERROR_MEM;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nHeld = b;
            m_pData = m_buffer.get();
            m_nDecoded = 0;
            m_nReleased = 0;
            m_state = BlockState::Decoding;
        }
        if (res == SZ_OK) {
            APP_LOG(LOG_TRACE, "Extract7z: unpacking solid block %u", block.folder);
            res = DecodeBlock(m_db, m_stream, block.folder, m_buffer.get(), size, [&](size_t decoded, size_t reach) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_nDecoded = decoded;
                m_changed.notify_all();
                // Bytes that every file has taken and the decoder no longer reads need no memory;
                // a block CRC is checked over the whole block at the end, so that block is kept.
                if (!block.hasCrc) Release(static_cast<size_t>(std::min<uint64_t>(reach, LowestNeeded(b))));
                return !Abandons(block.firstEntry);
            });
            if (res == SZ_OK) APP_LOG(LOG_TRACE, "Extract7z: solid block %u unpacked, %Iu bytes", block.folder, size);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (res == SZ_OK) {
            m_nDecoded = size;
            m_state = BlockState::Checked;
        } else {
            m_state = BlockState::Failed;
            if (!Abandons(block.firstEntry))
                m_failure.Offer(ExtractFailure{block.firstEntry, res, FailureStep::Block, block.folder});
        }
        m_changed.notify_all();
        if (res != SZ_OK) break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDecoderEnded = true;
    m_changed.notify_all();
}

void Extraction::WriteFiles() {
    for (;;) {
        const size_t next = m_nNext.fetch_add(1);
        if (next >= m_plan.files.size()) return;
        const bool goOn = WriteFile(m_plan.files[next]);
        FileDone(next);
        if (!goOn) return;
    }
}

bool Extraction::WriteFile(const PlannedFile& file) {
    const Byte* data = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (file.block != kNoBlock) {
            const PlannedBlock& block = m_plan.blocks[file.block];
            m_changed.wait(lock, [&] {
                if (Abandons(file.entry)) return true;
                if (m_nHeld != file.block) return m_bDecoderEnded;
                return m_state != BlockState::Decoding || FileBytesReady(file, block, m_nDecoded, false);
            });
            if (Abandons(file.entry)) return false;
            if (m_nHeld != file.block) {
                // The decoder ended before this block with nothing on record; never leave it unreported.
                m_failure.Offer(ExtractFailure{file.entry, SZ_ERROR_FAIL, FailureStep::Block, block.folder});
                m_changed.notify_all();
                return false;
            }
            // Not ready although decoding is over: the block failed, and that failure is on record.
            if (!FileBytesReady(file, block, m_nDecoded, m_state == BlockState::Checked)) return false;
            if (file.offset > block.size || file.size > block.size - file.offset) {
                m_failure.Offer(ExtractFailure{file.entry, SZ_ERROR_FAIL, FailureStep::Bounds, 0});
                m_changed.notify_all();
                return false;
            }
            data = m_pData + file.offset;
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
    const EntryFileResult written = WriteEntryFile(m_paths[file.entry], data, size, attributes);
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
    if (file.block != kNoBlock && --m_remaining[file.block] == 0) m_changed.notify_all();
}

uint64_t Extraction::LowestNeeded(uint32_t block) {
    const std::vector<PlannedFile>& files = m_plan.files;
    // Files without data need no block bytes.
    while (m_nLowFile < files.size() && (m_finished[m_nLowFile] || files[m_nLowFile].block == kNoBlock))
        ++m_nLowFile;
    // Files are taken in archive order, so later files of the block lie at higher offsets.
    if (m_nLowFile < files.size() && files[m_nLowFile].block == block) return files[m_nLowFile].offset;
    return m_plan.blocks[block].size;
}

void Extraction::Release(size_t upTo) {
    const size_t end = upTo / m_nPageSize * m_nPageSize;
    if (end <= m_nReleased) return;
    ::VirtualFree(m_buffer.get() + m_nReleased, end - m_nReleased, MEM_DECOMMIT);
    m_nReleased = end;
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

int Extraction::Result() const {
    if (m_bCancelled) {
        APP_LOG(LOG_ERROR, "Extract7z: extraction threads failed (%d)", m_nCancelCode);
        return m_nCancelCode;
    }
    if (!m_failure.IsSet()) return kExtract7zOk;
    const ExtractFailure& failure = m_failure.Get();
    const wchar_t* path = m_paths[failure.entry].c_str();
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
                 const std::vector<std::wstring>& paths) {
    Extraction extraction(db, stream, plan, paths);
    std::vector<std::thread> threads;
    threads.reserve(1 + kWriterThreads);
    {
        ScopeExit joinAll([&] {
            for (std::thread& thread : threads) thread.join();
        });
        try {
            threads.emplace_back([&] { RunGuarded(extraction, [&] { extraction.DecodeBlocks(); }); });
            for (unsigned i = 0; i < kWriterThreads; ++i)
                threads.emplace_back([&] { RunGuarded(extraction, [&] { extraction.WriteFiles(); }); });
        } catch (const std::system_error&) {
            extraction.Cancel(SZ_ERROR_THREAD);
        }
    }
    return extraction.Result();
}
