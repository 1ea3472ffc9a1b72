#include "Contexts.h"

#include "caster/stream/StreamAnalyser.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Enough for the buffers of a few hundred connections that come and go; beyond it buffers go
// back to the allocator (and from there, trimmed by the supervision thread, to the system).
constexpr size_t kPoolBound = 512;

std::mutex g_poolLock;
std::vector<char*> g_pool; // g_poolLock

} // namespace

char* CBufferPool::Take() {
    char* b = nullptr;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        if (!g_pool.empty()) {
            b = g_pool.back();
            g_pool.pop_back();
        }
    }
    if (!b) b = static_cast<char*>(std::malloc(MAX_BUFFER_LEN));
    if (b) std::memset(b, 0, MAX_BUFFER_LEN);
    return b;
}

void CBufferPool::Give(char* buffer) {
    if (!buffer) return;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        if (g_pool.size() < kPoolBound) {
            if (g_pool.capacity() == 0) g_pool.reserve(kPoolBound);
            g_pool.push_back(buffer);
            return;
        }
    }
    std::free(buffer);
}

size_t CBufferPool::Pooled() {
    std::lock_guard<std::mutex> g(g_poolLock);
    return g_pool.size();
}

_PER_IO_CONTEXT::_PER_IO_CONTEXT(bool withBuffer) {
    m_Overlapped.m_pUser = this;
    if (withBuffer) {
        m_szBuffer = CBufferPool::Take();
        if (!m_szBuffer) throw std::bad_alloc();
    }
    m_wsaBuf.len = MAX_BUFFER_LEN;
    m_wsaBuf.buf = m_szBuffer;
}

_PER_IO_CONTEXT::~_PER_IO_CONTEXT() {
    CBufferPool::Give(m_szBuffer);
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
        CBufferPool::Give(ios[i]->m_szBuffer);
        ios[i]->m_szBuffer = nullptr;
        ios[i]->m_wsaBuf.buf = nullptr;
    }
}

// Frees the I/O contexts exactly once (the three pointers may name the same object) and the
// accept contexts. The socket is closed by the engine before this runs.
_PER_SOCKET_CONTEXT::~_PER_SOCKET_CONTEXT() {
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
