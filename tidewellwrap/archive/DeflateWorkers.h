#pragma once
// Threads that deflate the pieces of entries while the caller reads the next ones and writes
// finished ones in archive order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/DeflateChunk.h"

class DeflateWorkers {
public:
    // One per processor, at least two (reading, hashing and writing on the caller's thread take
    // a share of a core too) and at most eight: memory grows with the pieces in flight, and
    // beyond that the caller's single read and hash set the pace anyway.
    static constexpr unsigned kMaxDefaultCount = 8;
    static unsigned DefaultCount();

    // Starts count threads deflating at level. A thread that cannot start is logged and the
    // others carry on; with none at all, Submit deflates on the calling thread.
    DeflateWorkers(unsigned count, int level);
    ~DeflateWorkers();
    DeflateWorkers(const DeflateWorkers&) = delete;
    DeflateWorkers& operator=(const DeflateWorkers&) = delete;

    unsigned Threads() const { return static_cast<unsigned>(m_threads.size()); }

    // Queues chunk for deflating; the caller keeps it, untouched, until Wait has returned.
    void Submit(DeflateChunk& chunk);
    // Whether chunk is deflated, without waiting.
    bool IsDone(const DeflateChunk& chunk);
    void Wait(const DeflateChunk& chunk);

private:
    void Work();

    const int m_level;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_finished;
    std::deque<DeflateChunk*> m_queue;  // guarded by m_mutex, as is every chunk's done
    bool m_bStopping = false;
    std::vector<std::thread> m_threads;
    ChunkDeflater m_inline;  // the calling thread's, used when no thread started
};
