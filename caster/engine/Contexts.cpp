#include "Contexts.h"

#include "caster/stream/StreamAnalyser.h"


_PER_IO_CONTEXT::_PER_IO_CONTEXT() {
    m_Overlapped.m_pUser = this;
    m_wsaBuf.len = MAX_BUFFER_LEN;
    m_wsaBuf.buf = m_szBuffer;
    // The buffer is left uncleared: readers go by byte counts, and pages that are never written
    // (most of a rover's receive buffer, the unused tail of its send buffer) are never mapped.
}

_PER_IO_CONTEXT* _PER_IO_CONTEXT::FromOp(IoOp* op) {
    return op ? static_cast<_PER_IO_CONTEXT*>(op->m_pUser) : nullptr;
}

_PER_SOCKET_CONTEXT::_PER_SOCKET_CONTEXT() = default;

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
