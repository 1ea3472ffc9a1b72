#include "Contexts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Enough for the buffers of a few hundred connections that come and go; beyond it buffers go
// back to the allocator (and from there, trimmed by the supervision thread, to the system).
constexpr size_t kPoolBound = 512;

struct BufferPool {
    std::mutex m_lock;
    std::vector<char*> m_arrFree; // m_lock
};

// Never destroyed: engines may give buffers back while the process's statics are torn down,
// and what it holds at exit stays reachable.
BufferPool& Pool() {
    static BufferPool* pool = new BufferPool;
    return *pool;
}

std::atomic<ServiceSessionDeleter> g_pfnFreeSession{nullptr};

} // namespace

void SetServiceSessionDeleter(ServiceSessionDeleter deleter) {
    g_pfnFreeSession.store(deleter, std::memory_order_release);
}

char* CBufferPool::Take() {
    char* b = nullptr;
    {
        BufferPool& pool = Pool();
        std::lock_guard<std::mutex> g(pool.m_lock);
        if (!pool.m_arrFree.empty()) {
            b = pool.m_arrFree.back();
            pool.m_arrFree.pop_back();
        }
    }
    // Not cleared: receivers read by length, and a send buffer is written before it is sent.
    if (!b) b = static_cast<char*>(std::malloc(MAX_BUFFER_LEN));
    return b;
}

void CBufferPool::Give(char* buffer) {
    if (!buffer) return;
    {
        BufferPool& pool = Pool();
        std::lock_guard<std::mutex> g(pool.m_lock);
        if (pool.m_arrFree.size() < kPoolBound) {
            if (pool.m_arrFree.capacity() == 0) pool.m_arrFree.reserve(kPoolBound);
            pool.m_arrFree.push_back(buffer);
            return;
        }
    }
    std::free(buffer);
}

size_t CBufferPool::Pooled() {
    BufferPool& pool = Pool();
    std::lock_guard<std::mutex> g(pool.m_lock);
    return pool.m_arrFree.size();
}

_PER_IO_CONTEXT::_PER_IO_CONTEXT() {
    m_Overlapped.m_pUser = this;
}

_PER_IO_CONTEXT::~_PER_IO_CONTEXT() {
    DropBuffer();
}

void _PER_IO_CONTEXT::DropBuffer() {
    if (m_nBufferLen == MAX_BUFFER_LEN)
        CBufferPool::Give(m_szBuffer);
    else
        std::free(m_szBuffer);
    m_szBuffer = nullptr;
    m_nBufferLen = 0;
}

bool _PER_IO_CONTEXT::Resize(uint32_t len, uint32_t keep) {
    if (m_szBuffer && m_nBufferLen == len) return true;
    char* b = len == uint32_t(MAX_BUFFER_LEN) ? CBufferPool::Take() : static_cast<char*>(std::malloc(len));
    if (!b) return false;
    keep = std::min({keep, len, m_szBuffer ? m_nBufferLen : 0u});
    if (keep > 0) std::memcpy(b, m_szBuffer, keep);
    DropBuffer();
    m_szBuffer = b;
    m_nBufferLen = len;
    return true;
}

_PER_IO_CONTEXT* _PER_IO_CONTEXT::FromOp(IoOp* op) {
    return op ? static_cast<_PER_IO_CONTEXT*>(op->m_pUser) : nullptr;
}

_PER_SOCKET_CONTEXT::_PER_SOCKET_CONTEXT() = default;

void _PER_SOCKET_CONTEXT::ReleaseBuffers() {
    _PER_IO_CONTEXT* ios[3] = {m_pSendIo, m_pResumeRecvIo, m_pFirstRecvIo};
    for (int i = 0; i < 3; ++i) {
        bool seen = false;
        for (int j = 0; j < i; ++j)
            seen = seen || ios[j] == ios[i];
        // Only the engine's own I/O contexts are pinned by their operations.
        if (seen || !ios[i] || ios[i]->m_pOwner != this) continue;
        ios[i]->DropBuffer();
    }
    m_bBuffersReleased.store(true, std::memory_order_release);
}

// Frees the I/O contexts exactly once (the three pointers may name the same object) and the
// accept contexts. The socket is closed by the engine before this runs.
_PER_SOCKET_CONTEXT::~_PER_SOCKET_CONTEXT() {
    // Buffers a worker gave back at removal: this load orders that before the frees below (the
    // garbage delay already does, but only through time).
    (void)m_bBuffersReleased.load(std::memory_order_acquire);
    if (ServiceSession* session = m_pSession.load(std::memory_order_acquire)) {
        if (ServiceSessionDeleter free = g_pfnFreeSession.load(std::memory_order_acquire)) free(session);
    }
    _PER_IO_CONTEXT* ios[3] = {m_pSendIo, m_pResumeRecvIo, m_pFirstRecvIo};
    for (int i = 0; i < 3; ++i) {
        bool seen = false;
        for (int j = 0; j < i; ++j)
            seen = seen || ios[j] == ios[i];
        if (!seen) delete ios[i];
    }
    for (_PER_IO_CONTEXT* io : m_arrIoContexts) {
        bool seen = false;
        for (int j = 0; j < 3; ++j)
            seen = seen || ios[j] == io;
        if (!seen) delete io;
    }
}
