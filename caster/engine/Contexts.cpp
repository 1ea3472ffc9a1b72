#include "Contexts.h"

#include "caster/stream/StreamAnalyser.h"

#include <cstring>

_PER_IO_CONTEXT::_PER_IO_CONTEXT() {
    m_Overlapped.m_pUser = this;
    m_wsaBuf.len = MAX_BUFFER_LEN;
    m_wsaBuf.buf = m_szBuffer;
    std::memset(m_szBuffer, 0, sizeof(m_szBuffer));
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
