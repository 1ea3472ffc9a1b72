// How data leaves the caster: the fan-out of a source's block to its clients (Broadcast), the
// queued send (replies and fan-out), the large send for replies that may exceed a send buffer,
// the text response, and the completion of every posted send.
//
// The fan-out writes straight to a client's socket when nothing of the connection is waiting,
// which is nearly always: no copy, no completion. A backend that batches (io_uring) takes the
// round's block instead, one copy for every client, and submits the round's sends together.
// Only what the socket (or the backend) does not take at once is copied into the connection's
// 8192-byte send buffer (taken from the pool for as long as bytes wait in it) and posted; later
// blocks queue behind it until it has drained, so the byte order holds. A block that does not
// fit the bytes still waiting is skipped whole.
//
// The send counters of a send context are changed together under its m_sendLock, by the
// queuing thread here and by the worker completing a send (_SendCompleted); m_nQueued and
// m_nCompleted count the bytes that went through the buffer since it was last drained. The
// buffer is given back only when every queued byte has completed, so no outstanding send still
// reads it. A posted send is posted after the lock is released; its completion always runs on a
// worker, never inside these calls, so callers may hold a source's m_lock.
#include "CCasterServer.h"

#include "caster/metrics/Metrics.h"

#include <cerrno>
#include <cstring>
#include <vector>

_PER_IO_CONTEXT* CCasterServer::SendIoOf(_PER_SOCKET_CONTEXT* ctx) {
    if (!ctx->m_pSendIo) {
        auto* io = new _PER_IO_CONTEXT; // the buffer comes when bytes have to wait
        io->m_OpType = SEND_POSTED;
        io->m_Socket = ctx->m_Socket.load();
        io->m_hIo = ctx->m_hIo;
        // A stalled client is measured from the creation of its send context.
        io->m_tLastSend.store(TickNow());
        io->m_pOwner = ctx;
        ctx->m_pSendIo = io;
    }
    return ctx->m_pSendIo;
}

namespace {

// Once every queued byte has completed: counters back to 0 and the buffer back to the pool.
// m_sendLock held.
void ReleaseIfDrained(_PER_IO_CONTEXT* io) {
    int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
    if (queued != 0 && io->m_nCompleted.load(std::memory_order_relaxed) >= queued) {
        io->m_nQueued.store(0, std::memory_order_relaxed);
        io->m_nCompleted.store(0, std::memory_order_relaxed);
    }
    if (io->m_nQueued.load(std::memory_order_relaxed) == 0 && io->m_szBuffer) io->DropBuffer();
}

} // namespace

CCasterServer::SendResult CCasterServer::_Send(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data,
                                               int length, bool direct, bool held) {
    if (!io) {
        Log(467, "Failed to send because client is removed. %s", _LogLabel(ctx).c_str());
        ctx->m_bSendFailed.store(1);
        return SendResult::Failed;
    }
    if (length < 0) return SendResult::Failed;
    if (length == 0) return SendResult::Skipped; // a posted send of 0 bytes would be the probe
    // The pin keeps the buffer while the data is copied into it and, once posted, until the
    // send's completion has been handled. A removed connection has no buffer left.
    if (!ctx->PinBuffers()) {
        ctx->m_bSendFailed.store(1);
        return SendResult::Failed;
    }
    CIoPort* port = m_pPortRaw.load();
    bool probe = false;
    const char* slice = nullptr;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        ReleaseIfDrained(io);
        int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
        // Straight to the socket when nothing waits; a block larger than the buffer is not
        // begun, as its rest could not be kept.
        if (direct && queued == 0 && length <= MAX_BUFFER_LEN) {
            size_t sent = 0;
            err = port ? port->SendNow(io->m_hIo, data, size_t(length), &sent) : EBADF;
            if (sent > 0) {
                io->m_nTotalBytes.fetch_add(int64_t(sent), std::memory_order_relaxed);
                io->m_tLastSend.store(TickNow(), std::memory_order_relaxed);
                data += sent;
                length -= int(sent);
            }
            if (err == 0 && length == 0) {
                ctx->UnpinBuffers();
                return SendResult::Sent;
            }
        }
        // A block of a full receive (8192 bytes) fits an empty buffer: with "<" every full
        // read of a source would be dropped for every client.
        if (err == 0 && queued + length <= MAX_BUFFER_LEN) {
            if (io->m_szBuffer || io->Resize(MAX_BUFFER_LEN, 0)) {
                slice = io->m_szBuffer + queued;
                std::memcpy(io->m_szBuffer + queued, data, size_t(length));
                io->m_nQueued.store(queued + length, std::memory_order_relaxed);
            } else {
                err = ENOMEM; // the part already sent cannot be completed: the stream is cut
            }
        } else if (err == 0) {
            io->m_nCounter.fetch_add(1, std::memory_order_relaxed);
            metrics::CountSkippedBlock();
            probe = TickNow() - io->m_tLastSend.load(std::memory_order_relaxed) > m_timings.m_nStallMs;
        }
    }
    if (err != 0) {
        // The socket is broken (or gone): the connection goes, as with a failed posted send.
        ctx->UnpinBuffers();
        ctx->m_bSendFailed.store(1);
        return SendResult::Failed;
    }
    if (slice) {
        int rc = !port ? EBADF
                 : held ? port->QueueSend(io->m_hIo, &io->m_Overlapped, slice, size_t(length))
                        : port->PostSend(io->m_hIo, &io->m_Overlapped, slice, size_t(length));
        if (rc != 0) {
            ctx->UnpinBuffers();
            ctx->m_bSendFailed.store(1);
            return SendResult::Failed;
        }
        return SendResult::Sent;
    }
    if (probe) {
        // No send has completed for too long and the buffer is full: a send of 0 bytes
        // completes with 0 bytes, which removes the client as disconnected.
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, nullptr, 0) : EBADF;
        if (rc != 0) {
            ctx->UnpinBuffers();
            Log(123, "WSASend Error:%d", rc);
            ctx->m_bSendFailed.store(1);
            return SendResult::Failed;
        }
        return SendResult::Skipped;
    }
    ctx->UnpinBuffers();
    return SendResult::Skipped;
}

bool CCasterServer::QueuedSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length) {
    // Replies are always posted: their completion closes the connection after a final reply or
    // resumes a source's receive.
    SendResult r = _Send(ctx, io, data, length, false);
    if (r == SendResult::Sent) NotifyDetail(ctx);
    return r != SendResult::Failed;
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
        Log(467, "Failed to send because client is removed. %s", _LogLabel(ctx).c_str());
        ctx->m_bSendFailed.store(1);
        return false;
    }
    if (length < 0) return false;
    if (length == 0) return true;
    // Every posted send holds a pin until its completion has been handled (see QueuedSend); a
    // removed connection grants none, which is a failed post.
    if (!ctx->PinBuffers()) return false;
    CIoPort* port = m_pPortRaw.load();
    bool fits = false;
    bool probe = false;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        ReleaseIfDrained(io);
        int32_t queued = io->m_nQueued.load(std::memory_order_relaxed);
        // A reply on a drained connection is sent whatever its size (the port continues partial
        // writes until every byte is out); the bound only keeps a connection from piling up
        // more than MAX_LARGE_QUEUED bytes of large sends behind each other.
        if (queued == 0 || int64_t(queued) + length < MAX_LARGE_QUEUED) {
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
        if (rc != 0) ctx->UnpinBuffers();
        return rc == 0;
    }
    bool probePosted = false;
    if (probe) {
        int rc = port ? port->PostSend(io->m_hIo, &io->m_Overlapped, nullptr, 0) : EBADF;
        if (rc != 0) Log(123, "WSASend Error:%d", rc);
        probePosted = rc == 0;
    }
    if (!probePosted) ctx->UnpinBuffers();
    // A reply that was not sent is a failure of the connection, never a silent skip.
    Log(467, "Failed to send %d bytes: too much is queued. %s", length, _LogLabel(ctx).c_str());
    ctx->m_bSendFailed.store(1);
    return false;
}

void CCasterServer::TextResponse(_PER_SOCKET_CONTEXT* ctx, const std::string& text) {
    _PER_IO_CONTEXT* io = SendIoOf(ctx);
    QueuedSend(ctx, io, text.data(), int(text.size()));
    ServerMessage("Response:%s! %s:%d", text.c_str(), ctx->m_szPeerIp, ctx->m_nPeerPort);
}

namespace {

// The part of a block that a client in a move gets (all of it outside a move): false when it
// gets nothing. A leaving client is marked detached once its part is chosen (leaves is set).
// Only the source's fan-out thread changes a held client's state from joining or leaving.
bool MovingSlice(_PER_SOCKET_CONTEXT* client, int firstFrameEnd, const char*& data, int& length, bool& leaves) {
    switch (client->m_nMove.load(std::memory_order_acquire)) {
    case MOVE_NONE:
        return true;
    case MOVE_JOINING:
        if (firstFrameEnd < 0 || firstFrameEnd > length) return false;
        data += firstFrameEnd;
        length -= firstFrameEnd;
        client->m_nMove.store(MOVE_NONE, std::memory_order_release);
        return length > 0;
    case MOVE_LEAVING:
        if (firstFrameEnd < 0 || firstFrameEnd > length) return true;
        length = firstFrameEnd;
        client->m_nMove.store(MOVE_DETACHED, std::memory_order_release);
        leaves = true;
        return length > 0;
    default:
        return false;
    }
}

} // namespace

void CCasterServer::Broadcast(_PER_SOCKET_CONTEXT* source, const char* data, int length, int format,
                              const _PER_SOCKET_CONTEXT* selected, int firstFrameEnd) {
    bool failed = false;
    bool refresh = false;
    std::vector<_PER_SOCKET_CONTEXT*> movers;
    {
        std::shared_lock<std::shared_mutex> g(source->m_lock);
        // One round, one submission where the backend batches: the sends of every client go to
        // the kernel together at the round's end.
        CIoPort* port = m_pPortRaw.load();
        if (port) port->BeginBatch();
        const _PER_SOCKET_CONTEXT* last = source->m_arrClients.empty() ? nullptr : source->m_arrClients.back();
        uint64_t sent = 0;
        for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
            if (client == last) metrics::ObserveFanOut();
            const char* part = data;
            int partLength = length;
            bool leaves = false;
            const bool gets = !client->m_bMovable || MovingSlice(client, firstFrameEnd, part, partLength, leaves);
            if (leaves) movers.push_back(client);
            if (!gets) continue;
            client->m_nDataType.store(format, std::memory_order_relaxed);
            // A client's sends complete without consequence, unless it is to close after a
            // reply (which its completion does): only then is the block posted.
            const bool direct = client->m_bCloseAfterSend.load(std::memory_order_relaxed) == 0;
            SendResult r = _Send(client, client->m_pSendIo, part, partLength, direct);
            if (r == SendResult::Failed) failed = true;
            if (r == SendResult::Sent) {
                sent += uint64_t(partLength);
                if (client == selected) refresh = true;
            }
        }
        if (port) port->EndBatch();
        if (sent) source->m_nFannedOutBytes.fetch_add(sent, std::memory_order_relaxed);
    }
    if (refresh) {
        if (IEngineWindow* w = Window()) w->OnDetailRefresh();
    }
    if (!movers.empty()) _FinishMoves(source, movers);
    if (!failed) return;

    // Removal of a client shortens the array under the source's lock, so the failed clients are
    // collected first and removed afterwards. One client's failure never ends the round for
    // the others: every client got the block above.
    std::unique_lock<std::shared_mutex> main(m_mainLock);
    std::vector<_PER_SOCKET_CONTEXT*> failedClients;
    {
        std::shared_lock<std::shared_mutex> g(source->m_lock);
        for (_PER_SOCKET_CONTEXT* client : source->m_arrClients)
            if (client->m_bSendFailed.load()) failedClients.push_back(client);
    }
    for (_PER_SOCKET_CONTEXT* client : failedClients)
        _RemoveContextLocked(client);
}

// A send completed on a worker: count it, and when the buffer has drained either close the
// connection after its final reply or, for a source whose reply has gone out, post the receive
// that carries its stream from now on (a source never has two receives outstanding).
void CCasterServer::_SendCompleted(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, uint32_t bytes) {
    bool drained = false;
    {
        std::lock_guard<std::mutex> g(io->m_sendLock);
        io->m_nTotalBytes.fetch_add(bytes, std::memory_order_relaxed);
        io->m_nCompleted.fetch_add(int32_t(bytes), std::memory_order_relaxed);
        io->m_tLastSend.store(TickNow(), std::memory_order_relaxed);
        drained = io->m_nCompleted.load(std::memory_order_relaxed) >= io->m_nQueued.load(std::memory_order_relaxed);
        // The completion's pin still holds the buffers: the send buffer may go back here.
        if (drained) ReleaseIfDrained(io);
    }
    if (!drained) return;
    if (ctx->m_bCloseAfterSend.load()) {
        // A reset would discard the reply bytes the kernel has not yet delivered.
        MoveToGarbage(ctx, true, false);
    } else if (ctx->m_nKind.load() == KIND_SOURCE && ctx->m_pResumeRecvIo) {
        NotifyDetail(ctx);
        PostRecv(ctx->m_pResumeRecvIo);
    }
}
