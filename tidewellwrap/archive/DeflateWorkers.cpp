/*
 * Deflates submitted chunks on a fixed set of threads, or on the caller's own when none could
 * start. Submit queues a pointer, a worker takes the oldest, deflates it outside the lock and sets
 * done, which IsDone and Wait read. One mutex guards the queue, the stop flag and done; m_queued
 * wakes workers and m_finished wakes waiters.
 */
#include "archive/DeflateWorkers.h"

#include <algorithm>
#include <system_error>

#include "foundation/Log.h"

unsigned DeflateWorkers::DefaultCount() {
    // hardware_concurrency may return 0 when the count is unknown, which gives 2 here; 4
    // processors give 4 and 16 give 8.
    return std::min(kMaxDefaultCount, std::max(2u, std::thread::hardware_concurrency()));
}

DeflateWorkers::DeflateWorkers(unsigned count, int level) : m_level(level), m_inline(level) {
    m_threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        try {
            m_threads.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
            if (i == 0)
                APP_LOG(LOG_ERROR, "Deflate thread 1 of %u could not start (%s): packing goes on the calling thread",
                        count, e.what());
            else
                APP_LOG(LOG_ERROR, "Deflate thread %u of %u could not start (%s): packing goes on with %u",
                        i + 1, count, e.what(), i);
            break;
        }
    }
}

DeflateWorkers::~DeflateWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so a worker that has just found the queue empty can't miss the
        // wake-up between its test and its sleep.
        m_bStopping = true;
    }
    m_queued.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void DeflateWorkers::Submit(DeflateChunk& chunk) {
    if (m_threads.empty()) {
        m_inline.Deflate(chunk);
        chunk.done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chunk.done = false;
        m_queue.push_back(&chunk);
    }
    m_queued.notify_one();
}

bool DeflateWorkers::IsDone(const DeflateChunk& chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return chunk.done;
}

void DeflateWorkers::Wait(const DeflateChunk& chunk) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [&chunk] { return chunk.done; });
}

void DeflateWorkers::Work() {
    ChunkDeflater deflater(m_level);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_bStopping || !m_queue.empty(); });
        // Queued pieces are finished even when stopping: the caller waits for every one.
        if (m_queue.empty()) return;
        DeflateChunk* chunk = m_queue.front();
        m_queue.pop_front();
        // The piece is off the queue, so no other worker takes it; unlocking lets the others and
        // the caller go on meanwhile.
        lock.unlock();
        deflater.Deflate(*chunk);
        lock.lock();
        chunk->done = true;
        m_finished.notify_all();
    }
}
