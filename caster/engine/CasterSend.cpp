// How data leaves the caster: the queued send into a client's own 8192-byte buffer (replies and
// fan-out), the large send for replies that may exceed it, and the text response.
//
// The send counters of a send context are changed together under its m_sendLock, by the
// queuing thread here and by the worker completing a send (_WorkThread). The buffer is reset to
// offset 0 only when every queued byte has completed, so no outstanding send still reads the
// part that is overwritten. The send itself is posted after the lock is released; its completion
// always runs on a worker, never inside these calls, so callers may hold a source's m_lock.
#include "CCasterServer.h"

#include <cerrno>
#include <cstring>

_PER_IO_CONTEXT* CCasterServer::SendIoOf(_PER_SOCKET_CONTEXT* ctx) {
    if (!ctx->m_pSendIo) {
        auto* io = new _PER_IO_CONTEXT;
        io->m_OpType = SEND_POSTED;
        io->m_Socket = ctx->m_Socket.load();
        io->m_hIo = ctx->m_hIo;
        // A stalled client is measured from the creation of its send context.
        io->m_tLastSend.store(TickNow());
        ctx->m_pSendIo = io;
    }
    return ctx->m_pSendIo;
}

namespace {

// Drops a drained buffer back to offset 0. m_sendLock held.
void ResetIfDrained(_PER_IO_CONTEXT* io) {
    int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
    if (queued != 0 && io->m_nCompleted.load(std::memory_order_relaxed) >= queued) {
        io->m_nQueued.store(0, std::memory_order_relaxed);
        io->m_nCompleted.store(0, std::memory_order_relaxed);
    }
}

} // namespace

bool CCasterServer::QueuedSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length) {
    if (!io) {
        Log(467, "Failed to send because client is removed. %s", _Label(ctx).c_str());
        ctx->m_bSendFailed.store(1);
        return false;
    }
    if (length < 0) return false;
    if (length == 0) return true; // nothing to send; a posted send of 0 bytes would be the probe
    CIoPort* port = m_pPortRaw.load();
    bool probe = false;
    const char* slice = nullptr;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        ResetIfDrained(io);
        int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
        // A block of a full receive (8192 bytes) fits an empty buffer: with "<" every full
        // read of a source would be dropped for every client.
        if (queued + length <= MAX_BUFFER_LEN) {
            slice = io->m_szBuffer + queued;
            std::memcpy(io->m_szBuffer + queued, data, size_t(length));
            io->m_nQueued.store(queued + length, std::memory_order_relaxed);
        } else {
            io->m_nCounter.fetch_add(1, std::memory_order_relaxed);
            probe = TickNow() - io->m_tLastSend.load(std::memory_order_relaxed) > m_timings.m_nStallMs;
        }
    }
    if (slice) {
        NotifyDetail(ctx);
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, slice, size_t(length)) : EBADF;
        if (rc != 0) {
            ctx->m_bSendFailed.store(1);
            return false;
        }
        return true;
    }
    if (probe) {
        // No send has completed for too long and the buffer is full: a send of 0 bytes
        // completes with 0 bytes, which removes the client as disconnected.
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, nullptr, 0) : EBADF;
        if (rc != 0) {
            Log(123, "WSASend Error:%d", rc);
            ctx->m_bSendFailed.store(1);
            return false;
        }
    }
    return true;
}

bool CCasterServer::LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length) {
    if (length < 0) return false;
    std::unique_ptr<char[]> copy(new char[size_t(length) + 1]);
    std::memcpy(copy.get(), data, size_t(length));
    return LargeSend(ctx, io, std::move(copy), length);
}

bool CCasterServer::LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, std::unique_ptr<char[]> data,
                              int length) {
    if (!io) {
        Log(467, "Failed to send because client is removed. %s", _Label(ctx).c_str());
        ctx->m_bSendFailed.store(1);
        return false;
    }
    if (length < 0) return false;
    if (length == 0) return true;
    CIoPort* port = m_pPortRaw.load();
    bool fits = false;
    bool probe = false;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        ResetIfDrained(io);
        int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
        if (queued + length < MAX_LARGE_QUEUED) {
            io->m_nQueued.store(queued + length, std::memory_order_relaxed);
            fits = true;
        } else {
            io->m_nCounter.fetch_add(1, std::memory_order_relaxed);
            probe = TickNow() - io->m_tLastSend.load(std::memory_order_relaxed) > m_timings.m_nStallMs;
        }
    }
    if (fits) {
        NotifyDetail(ctx);
        const char* bytes = data.get();
        // The port keeps the data until the send has completed.
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, bytes, size_t(length), std::move(data))
                      : EBADF;
        return rc == 0;
    }
    if (probe) {
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, nullptr, 0) : EBADF;
        if (rc != 0) {
            Log(123, "WSASend Error:%d", rc);
            ctx->m_bSendFailed.store(1);
            return false;
        }
    }
    return true;
}

void CCasterServer::TextResponse(_PER_SOCKET_CONTEXT* ctx, const std::string& text) {
    _PER_IO_CONTEXT* io = SendIoOf(ctx);
    QueuedSend(ctx, io, text.data(), int(text.size()));
    ServerMessage("Response:%s! %s:%d", text.c_str(), ctx->m_szPeerIp, ctx->m_nPeerPort);
}
