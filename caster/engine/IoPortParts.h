// What the two backends of the completion-port layer (IoPortEpoll.cpp, IoPortUring.cpp) share:
// the table of socket slots with their generations, the completion queue with its pool of send
// records, and the records themselves. Only the backends include this header.
//
// A backend's slot type carries at least: std::mutex m_mutex; uint32_t m_nIndex, m_nGen (bumped
// at close, never 0); bool m_bOpen; int m_fd; void* m_pKey; IoOp* m_pRecvOp; IoOp*
// m_pAcceptHead, m_pAcceptTail (pending accepts, linked through m_link.m_pNext); Slot*
// m_pNextFree (the table's free list).
#ifndef CORVANE_CASTER_ENGINE_IOPORTPARTS_H
#define CORVANE_CASTER_ENGINE_IOPORTPARTS_H

#include "IoPort.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace ioport {

// How a queued link is recycled once its completion is taken.
enum LinkKind : uint8_t {
    LINK_EMBEDDED = 0, // in the caller's IoOp: nothing to do
    LINK_SEND = 1,     // a SendReq: back to the pool
    LINK_HEAP = 2,     // a posted completion's own link: freed
};

// Ports are numbered so that a thread can tell whether it is a worker of a given port (an
// address could be reused by a later port).
inline std::atomic<uint64_t> g_nNextPortId{1};
// The port whose completions the calling thread takes (set when it calls GetCompletion).
inline thread_local uint64_t t_nWorkerOf = 0;

struct SharedBlock; // the io_uring backend's one copy of a fan-out block

// One outstanding send. Pooled; no allocation per send once the pool has grown.
struct SendReq {
    IoQueueLink m_link;
    SendReq* m_pNextInSlot = nullptr;
    const char* m_pData = nullptr;
    size_t m_nLength = 0;
    size_t m_nDone = 0;
    char* m_pOwned = nullptr; // freed when the send has completed
    // io_uring: a send SendNow took, of a shared block's bytes, counted as sent already; it ends
    // without a completion.
    SharedBlock* m_pBlock = nullptr;
};
static_assert(std::is_standard_layout_v<SendReq>, "m_link must be interconvertible with SendReq");

// Free send records held by each thread. A fan-out takes one record per client and the workers
// give them back one per completion; going through the port's pool for each would take the
// queue lock twice per send. Records move between a thread's cache and the port's pool in
// batches instead. A cached record belongs to no port (a plain heap object with no data
// attached) and is freed when its thread ends.
constexpr uint32_t kSendCacheBatch = 64;
constexpr uint32_t kSendCacheMax = 1024;
struct SendCache {
    SendReq* m_pHead = nullptr; // linked through m_link.m_pNext
    uint32_t m_nCount = 0;
    SendReq* Pop() {
        SendReq* r = m_pHead;
        if (r) {
            m_pHead = reinterpret_cast<SendReq*>(r->m_link.m_pNext);
            --m_nCount;
        }
        return r;
    }
    void Push(SendReq* r) {
        r->m_link.m_pNext = m_pHead ? &m_pHead->m_link : nullptr;
        m_pHead = r;
        ++m_nCount;
    }
    ~SendCache() {
        while (SendReq* r = Pop())
            delete r;
    }
};
inline thread_local SendCache t_sendCache;

// Completions produced while a slot's mutex is held; pushed to the queue after it is released.
struct Batch {
    IoQueueLink* m_pHead = nullptr;
    IoQueueLink* m_pTail = nullptr;
    size_t m_nCount = 0;
    void Add(IoQueueLink* link) {
        link->m_pNext = nullptr;
        if (m_pTail)
            m_pTail->m_pNext = link;
        else
            m_pHead = link;
        m_pTail = link;
        ++m_nCount;
    }
};

inline void Complete(Batch& batch, IoQueueLink* link, void* key, IoOp* op, uint32_t bytes, int error) {
    link->m_pKey = key;
    link->m_pOp = op;
    link->m_nBytes = bytes;
    link->m_nError = error;
    batch.Add(link);
}

// The slots of one port. They live in fixed chunks that are never freed while the port exists,
// so a completion or readiness report can always look its slot up; the generation tells a
// report for a closed socket from one for the socket that reuses the slot.
template <class Slot>
class CSlotTable {
public:
    static constexpr uint32_t kChunkBits = 10;
    static constexpr uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr uint32_t kMaxChunks = 1024; // about one million sockets at once

    CSlotTable() = default;
    CSlotTable(const CSlotTable&) = delete;
    CSlotTable& operator=(const CSlotTable&) = delete;
    ~CSlotTable() {
        for (auto& c : m_chunks)
            delete[] c.load(std::memory_order_acquire);
    }

    Slot* Lookup(uint32_t index) const {
        const uint32_t c = index >> kChunkBits;
        if (c >= kMaxChunks) return nullptr;
        Slot* chunk = m_chunks[c].load(std::memory_order_acquire);
        return chunk ? &chunk[index & (kChunkSize - 1)] : nullptr;
    }
    // The open slot of handle with its mutex held by guard, or null (a dead handle).
    Slot* Locked(IoHandle handle, std::unique_lock<std::mutex>& guard) const {
        if (!handle.Valid()) return nullptr;
        Slot* slot = Lookup(handle.m_nSlot);
        if (!slot) return nullptr;
        guard = std::unique_lock<std::mutex>(slot->m_mutex);
        if (slot->m_nGen != handle.m_nGen || !slot->m_bOpen) return nullptr;
        return slot;
    }
    // A free slot, or null when the table is full (EMFILE for the caller).
    Slot* Take() {
        std::lock_guard<std::mutex> g(m_lock);
        if (Slot* slot = m_pFree) {
            m_pFree = slot->m_pNextFree;
            return slot;
        }
        const uint32_t index = m_nSlots;
        const uint32_t c = index >> kChunkBits;
        if (c >= kMaxChunks) return nullptr;
        Slot* chunk = m_chunks[c].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new Slot[kChunkSize];
            for (uint32_t i = 0; i < kChunkSize; ++i)
                chunk[i].m_nIndex = (c << kChunkBits) | i;
            m_chunks[c].store(chunk, std::memory_order_release);
        }
        ++m_nSlots;
        return &chunk[index & (kChunkSize - 1)];
    }
    // A slot closed (or never opened) goes back for reuse.
    void Give(Slot* slot) {
        std::lock_guard<std::mutex> g(m_lock);
        slot->m_pNextFree = m_pFree;
        m_pFree = slot;
    }
    // f(slot) for every slot ever made; for the port's destructor (no other thread runs).
    template <class F>
    void ForEach(F f) {
        for (auto& c : m_chunks)
            if (Slot* chunk = c.load(std::memory_order_acquire))
                for (uint32_t i = 0; i < kChunkSize; ++i)
                    f(chunk[i]);
    }

    int Descriptor(IoHandle handle) const {
        std::unique_lock<std::mutex> g;
        Slot* slot = Locked(handle, g);
        return slot ? slot->m_fd : -1;
    }
    int Shutdown(IoHandle handle) const {
        std::unique_lock<std::mutex> g;
        Slot* slot = Locked(handle, g);
        if (!slot) return EBADF;
        return shutdown(slot->m_fd, SHUT_RDWR) == 0 ? 0 : errno;
    }
    int ProbeNow(IoHandle handle) const {
        std::unique_lock<std::mutex> g;
        Slot* slot = Locked(handle, g);
        if (!slot) return EBADF;
        return send(slot->m_fd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) == 0 ? 0 : errno;
    }

private:
    std::atomic<Slot*> m_chunks[kMaxChunks] = {};
    std::mutex m_lock;
    uint32_t m_nSlots = 0;   // m_lock
    Slot* m_pFree = nullptr; // m_lock
};

// Appends r to slot's queue of sends (m_pSendHead .. m_pSendTail, linked through m_pNextInSlot).
// True when the queue was empty, so that r is the one to go out now. Slot mutex held.
template <class Slot>
bool AppendSend(Slot* slot, SendReq* r) {
    const bool wasEmpty = slot->m_pSendHead == nullptr;
    if (slot->m_pSendTail)
        slot->m_pSendTail->m_pNextInSlot = r;
    else
        slot->m_pSendHead = r;
    slot->m_pSendTail = r;
    return wasEmpty;
}

// A closing slot's pending receive and accepts complete with ECANCELED (its sends are the
// backend's). Slot mutex held.
template <class Slot>
void CancelRecvAndAccepts(Slot* slot, Batch& batch) {
    if (IoOp* op = slot->m_pRecvOp) {
        slot->m_pRecvOp = nullptr;
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, 0, ECANCELED);
    }
    while (IoOp* op = slot->m_pAcceptHead) {
        slot->m_pAcceptHead = reinterpret_cast<IoOp*>(op->m_link.m_pNext);
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, 0, ECANCELED);
    }
    slot->m_pAcceptTail = nullptr;
}

// A closed slot's last step under its mutex: no socket, and a new generation, so that reports
// still in flight for the old socket are dropped.
template <class Slot>
void RetireSlot(Slot* slot) {
    slot->m_fd = -1;
    slot->m_bOpen = false;
    slot->m_pKey = nullptr;
    if (++slot->m_nGen == 0) slot->m_nGen = 1;
}

// The completion queue and the pool of free send records. m_lock guards both; a backend keeps
// its workers' counters under it too. The queue owns the links of queued completions until
// they are taken.
class CCompletionQueue {
public:
    std::mutex m_lock;

    CCompletionQueue() = default;
    CCompletionQueue(const CCompletionQueue&) = delete;
    CCompletionQueue& operator=(const CCompletionQueue&) = delete;
    ~CCompletionQueue() {
        Discard();
        while (SendReq* r = m_pFreeSends) {
            m_pFreeSends = reinterpret_cast<SendReq*>(r->m_link.m_pNext);
            delete r;
        }
    }

    // m_lock held.
    void AppendLocked(const Batch& batch) {
        if (!batch.m_pHead) return;
        if (m_pTail)
            m_pTail->m_pNext = batch.m_pHead;
        else
            m_pHead = batch.m_pHead;
        m_pTail = batch.m_pTail;
    }
    // m_lock held: the oldest queued link, or null.
    IoQueueLink* PopLocked() {
        IoQueueLink* link = m_pHead;
        if (link) {
            m_pHead = link->m_pNext;
            if (!m_pHead) m_pTail = nullptr;
        }
        return link;
    }
    bool EmptyLocked() const { return m_pHead == nullptr; }

    // Fills completion from a link taken by PopLocked (m_lock released) and recycles the link.
    void Deliver(IoQueueLink* link, IoCompletion* completion) {
        completion->m_pKey = link->m_pKey;
        completion->m_pOp = link->m_pOp;
        completion->m_nBytes = link->m_nBytes;
        completion->m_nError = link->m_nError;
        Recycle(link);
    }
    // Takes and forgets every queued completion.
    void Discard() {
        IoQueueLink* link = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            link = m_pHead;
            m_pHead = m_pTail = nullptr;
        }
        while (link) {
            IoQueueLink* next = link->m_pNext;
            Recycle(link);
            link = next;
        }
    }

    // A send record for length bytes at data, to complete through op; owned (may be null) is
    // freed when it has ended.
    SendReq* TakeSendReq(IoOp* op, const char* data, size_t length, char* owned) {
        SendReq* r = _Take();
        r->m_link.m_pOp = op;
        r->m_pNextInSlot = nullptr;
        r->m_pData = data;
        r->m_nLength = length;
        r->m_nDone = 0;
        r->m_pOwned = owned;
        r->m_pBlock = nullptr;
        return r;
    }
    // A link whose completion was taken (or a send record that ended without one). m_lock not
    // held.
    void Recycle(IoQueueLink* link) {
        if (link->m_nLinkKind == LINK_HEAP) {
            delete link;
        } else if (link->m_nLinkKind == LINK_SEND) {
            SendReq* r = reinterpret_cast<SendReq*>(link); // m_link is the first member
            delete[] r->m_pOwned;
            r->m_pOwned = nullptr;
            SendCache& cache = t_sendCache;
            cache.Push(r);
            if (cache.m_nCount <= kSendCacheMax) return;
            // A thread that ends more sends than it takes hands a batch back to the pool.
            std::lock_guard<std::mutex> g(m_lock);
            for (uint32_t i = 0; i < kSendCacheBatch; ++i) {
                SendReq* back = cache.Pop();
                back->m_link.m_pNext = m_pFreeSends ? &m_pFreeSends->m_link : nullptr;
                m_pFreeSends = back;
            }
        }
    }

private:
    // A send record from the calling thread's cache, refilled from the pool in a batch.
    SendReq* _Take() {
        SendCache& cache = t_sendCache;
        if (!cache.m_pHead) {
            std::lock_guard<std::mutex> g(m_lock);
            for (uint32_t i = 0; i < kSendCacheBatch && m_pFreeSends; ++i) {
                SendReq* r = m_pFreeSends;
                m_pFreeSends = reinterpret_cast<SendReq*>(r->m_link.m_pNext);
                cache.Push(r);
            }
        }
        SendReq* r = cache.Pop();
        if (!r) {
            r = new SendReq;
            r->m_link.m_nLinkKind = LINK_SEND;
        }
        return r;
    }

    IoQueueLink* m_pHead = nullptr;    // m_lock
    IoQueueLink* m_pTail = nullptr;    // m_lock
    SendReq* m_pFreeSends = nullptr;   // m_lock
};

} // namespace ioport

#endif
