// Asynchronous delivery: a bounded queue of finished records per handle, emptied by one delivery
// thread, so that the threads that log never wait for the collector.
//
// The synchronous path delivers under handle->lock, and a send or connection attempt may take up
// to its 3 s bound; every thread logging on that handle queues behind it. Here a caller only
// copies its record into a ring that was allocated when the queue started (no allocation per
// line) and returns; a full ring drops the line and counts it. The delivery thread is the only
// one that takes handle->lock for these lines, using the same deliver() as the synchronous path,
// so order, fallback, back-off and the send bound are the same.
//
// Threads and locks:
// - g_registry_lock serialises mlog_set_async, async_stop (mlog_close_ex, mlog_init) and the
//   growth of the registry. Registry entries are published by the release store of
//   g_entryCount and never change or go away afterwards, so async_push finds a handle's queue
//   without a lock, and a queue found may be used at any later time.
// - CAsyncQueue::m_lock guards the ring, the counters and the flags. Callers hold it only to copy
//   one record in; the delivery thread holds it only to copy queued records out (up to
//   kBatchMax, which it then sends to the collector in one write). Nobody holds it while
//   talking to the collector, and the delivery thread never holds it together with handle->lock.
// - m_thread is started and joined under g_registry_lock only.
#include "mlog_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#define DREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace drel {
namespace {

std::atomic<uint64_t> g_nDroppedTotal{0}; // every queue's drops, for mlog_dropped_total

struct QueuedLine {
    uint8_t record[kRecordMax];
    uint16_t len;
    int code; // the caller's full code, for the fallback line (the record keeps 16 bits)
};

// The text of a queued record, NUL-terminated (delivery and the fallback take it as a string).
void record_text(const QueuedLine& line, char (&text)[kTextMax + 1]) {
    size_t text_len = line.len - kHeaderSize;
    memcpy(text, line.record + kHeaderSize, text_len);
    text[text_len] = '\0';
}

void fallback_record(const QueuedLine& line) {
    char text[kTextMax + 1];
    record_text(line, text);
    fallback_line(uint16_t(line.record[4] | (line.record[5] << 8)), line.code, text);
}

class CAsyncQueue {
public:
    explicit CAsyncQueue(MlogHandle* handle) : m_pHandle(handle) {}

    // Call with g_registry_lock held. -1 with errno when the thread cannot be started.
    int start(size_t max_queued);
    // Call with g_registry_lock held. Nothing is queued after it begins; the queued lines are
    // delivered for up to kDrainLimitMs, the rest go to the fallback; then the thread is joined.
    void stop();

    // Any thread: 0 queued, -1 dropped, 1 not accepting (stopped).
    int push(const uint8_t* record, size_t len, int code);

private:
    void run();
    void deliver_line(const QueuedLine& line, bool late);
    void deliver_lines(const std::vector<QueuedLine>& lines, bool late);
    void deliver_dropped(uint64_t count, bool late);

    MlogHandle* const m_pHandle;
    std::thread m_thread; // g_registry_lock

    std::mutex m_lock;
    std::condition_variable m_cvWork;  // lines, a drop count or the stop request arrived
    std::vector<QueuedLine> m_arrRing; // m_lock; sized by start() while not accepting
    size_t m_nHead = 0;                // m_lock: oldest queued line
    size_t m_nCount = 0;               // m_lock: queued lines
    uint64_t m_nDropped = 0;           // m_lock: lines refused since the last report
    bool m_bAccepting = false;         // m_lock
    bool m_bStop = false;              // m_lock
    int64_t m_tDrainDeadline = 0;      // m_lock: monotonic ms, set with m_bStop
};

struct AsyncEntry {
    const MlogHandle* handle;
    CAsyncQueue* queue;
};

std::mutex g_registry_lock;
AsyncEntry g_entries[kAsyncHandlesMax]; // entry i is written once, before g_entryCount > i
std::atomic<size_t> g_entryCount{0};

CAsyncQueue* find_queue(const MlogHandle* handle) {
    size_t n = g_entryCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
        if (g_entries[i].handle == handle) return g_entries[i].queue;
    return nullptr;
}

int CAsyncQueue::start(size_t max_queued) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_arrRing.assign(max_queued, QueuedLine{});
        m_nHead = m_nCount = 0;
        m_nDropped = 0;
        m_bStop = false;
    }
    // The thread takes no signal meant for the program (a process-directed SIGTERM must reach the
    // program's own handling, not a thread it does not know of).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::lock_guard<std::mutex> g(m_lock);
    if (!started) {
        std::vector<QueuedLine>().swap(m_arrRing);
        errno = EAGAIN;
        return -1;
    }
    // Lines are taken only now, so a thread that could not be started has refused none.
    m_bAccepting = true;
    return 0;
}

void CAsyncQueue::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bAccepting = false;
        m_bStop = true;
        m_tDrainDeadline = monotonic_ms() + kDrainLimitMs;
    }
    m_cvWork.notify_all();
    m_thread.join();
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<QueuedLine>().swap(m_arrRing);
}

int CAsyncQueue::push(const uint8_t* record, size_t len, int code) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bAccepting) return 1;
        if (m_nCount == m_arrRing.size()) {
            ++m_nDropped;
            g_nDroppedTotal.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        QueuedLine& slot = m_arrRing[(m_nHead + m_nCount) % m_arrRing.size()];
        memcpy(slot.record, record, len);
        slot.len = uint16_t(len);
        slot.code = code;
        // The delivery thread waits only for an empty ring: a line behind others needs no wake.
        if (++m_nCount > 1) return 0;
    }
    m_cvWork.notify_one();
    return 0;
}

// Lines taken out of the ring at once and sent to the collector in one write: under a burst the
// thread would otherwise make a check, a send and a wake-up per line.
constexpr size_t kBatchMax = 64;

void CAsyncQueue::run() {
    pthread_setname_np(pthread_self(), "mlog-deliver");
    // Connect now, as mlog_init with connecting would have, but nobody waits for it here.
    connect_for_delivery(m_pHandle);
    std::vector<QueuedLine> batch;
    batch.reserve(kBatchMax);
    for (;;) {
        bool late = false;
        uint64_t dropped = 0;
        batch.clear();
        {
            std::unique_lock<std::mutex> lk(m_lock);
            m_cvWork.wait(lk, [&] { return m_nCount > 0 || m_nDropped > 0 || m_bStop; });
            late = m_bStop && monotonic_ms() >= m_tDrainDeadline;
            while (m_nCount > 0 && batch.size() < kBatchMax) {
                batch.push_back(m_arrRing[m_nHead]);
                m_nHead = (m_nHead + 1) % m_arrRing.size();
                --m_nCount;
            }
            if (batch.empty()) {
                if (m_nDropped == 0) return; // stopping, and nothing is left
                // Reported once the queue is empty, after the lines that were queued before.
                dropped = m_nDropped;
                m_nDropped = 0;
            }
        }
        if (!batch.empty())
            deliver_lines(batch, late);
        else
            deliver_dropped(dropped, late);
        // Lines that follow gather for a moment: one wake-up and one write for many of them
        // instead of one each (a line waits at most this long). A full batch means more are
        // waiting already, so the thread goes on at once.
        if (!batch.empty() && batch.size() < kBatchMax && !late)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CAsyncQueue::deliver_lines(const std::vector<QueuedLine>& lines, bool late) {
    if (late || lines.size() == 1) {
        for (const QueuedLine& line : lines)
            deliver_line(line, late);
        return;
    }
    uint8_t bytes[kBatchMax * kRecordMax];
    uint16_t lens[kBatchMax];
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        memcpy(bytes + at, lines[i].record, lines[i].len);
        lens[i] = lines[i].len;
        at += lines[i].len;
    }
    // What did not reach the collector goes to the fallback, as a single line's would.
    for (size_t i = deliver_many(m_pHandle, bytes, lens, lines.size()); i < lines.size(); ++i)
        fallback_record(lines[i]);
}

void CAsyncQueue::deliver_line(const QueuedLine& line, bool late) {
    if (late) {
        // Past the drain limit at close: the fallback keeps the line without any further wait.
        fallback_record(line);
        return;
    }
    char text[kTextMax + 1];
    record_text(line, text);
    deliver(m_pHandle, line.record, line.len, line.code, text);
}

void CAsyncQueue::deliver_dropped(uint64_t count, bool late) {
    char text[kTextMax + 1];
    int n = snprintf(text, sizeof text, "%llu log lines dropped: the log queue was full",
                     static_cast<unsigned long long>(count));
    size_t text_len = n < 0 ? 0 : std::min<size_t>(size_t(n), kTextMax);
    NtTimeval now{};
    nt_gettimeofday(&now);
    QueuedLine line;
    line.len =
        uint16_t(build_record(line.record, 0, m_pHandle->category, now, uint32_t(gettid()), text, text_len));
    line.code = 0;
    deliver_line(line, late);
}

} // namespace

int async_push(const MlogHandle* handle, const uint8_t* record, size_t len, int code) {
    CAsyncQueue* queue = find_queue(handle);
    return queue == nullptr ? 1 : queue->push(record, len, code);
}

void async_stop(const MlogHandle* handle) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    if (CAsyncQueue* queue = find_queue(handle)) queue->stop();
}

} // namespace drel

using namespace drel;

DREL_EXPORT uint64_t mlog_dropped_total(void) {
    return drel::g_nDroppedTotal.load(std::memory_order_relaxed);
}

DREL_EXPORT int mlog_set_async(MlogHandle* handle, size_t max_queued) {
    if (handle == nullptr || max_queued == 0 || max_queued > kAsyncQueueMax) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(g_registry_lock);
    CAsyncQueue* queue = find_queue(handle);
    if (queue == nullptr) {
        size_t n = g_entryCount.load(std::memory_order_relaxed);
        if (n == kAsyncHandlesMax) {
            errno = ENOSPC;
            return -1;
        }
        // Never freed: a caller may still hold the queue it found (see the top of this file).
        queue = new CAsyncQueue(handle);
        g_entries[n] = AsyncEntry{handle, queue};
        g_entryCount.store(n + 1, std::memory_order_release);
    }
    queue->stop();
    return queue->start(max_queued);
}
