// The completion-port layer: a proactor over non-blocking sockets.
//
// Operations are posted on a socket that has been associated with the port under a key (the
// connection context); each posted operation later yields exactly one completion (key, operation
// record, byte count, error) that a worker takes with GetCompletion. A completion is never
// delivered inside the call that posted it, so a poster may hold locks that completion handlers
// also take. The contract:
//   - accepts: any number outstanding on a listening socket, each completing with one accepted
//     descriptor in its record;
//   - receives: at most one outstanding per socket, into a caller-owned buffer; 0 bytes means
//     the peer closed;
//   - sends: any number outstanding per socket, sent in order, each completing only when all of
//     its bytes have been written (a partial write is continued, never dropped); a send of 0
//     bytes completes at once with 0 bytes (the liveness probe);
//   - posted completions: PostCompletion queues a completion without I/O (a null key stops a
//     worker);
//   - CancelAndClose closes the descriptor and completes every pending operation with
//     ECANCELED. The handle is dead from then on: posting on it fails with EBADF, and readiness
//     that was already in flight for the descriptor is recognised by its generation and dropped,
//     even when the kernel reuses the descriptor number for a new connection.
//
// A socket may carry TLS (AttachTls): the port then drives the handshake on readiness before any
// receive completes, receives complete with decrypted bytes and sends are encrypted; the contract
// above holds for the plaintext. Encrypted bytes the socket does not take at once wait in the
// port (one record or a handshake flight at most: nothing more is encrypted until they have
// gone); a posted send completes once the socket has taken all of its records, while SendNow
// counts bytes as written once they are encrypted. A handshake or record that fails
// completes the receive with EPROTO while the handshake has not finished, and with ECONNRESET
// after it.
//
// Nothing above this header sees the readiness mechanism. Two backends: epoll (IoPortEpoll.cpp)
// and io_uring (IoPortUring.cpp), which does not drive TLS (AttachTls fails with EOPNOTSUPP).
//
// Threads: every method may be called from any thread. GetCompletion is called by the
// completion workers; a worker blocked in GetCompletion also performs the readiness work (the
// actual recv/send/accept calls) for the sockets that became ready. A completion queued by a
// worker (an operation its handler posted that finished at once) is taken when a worker next
// calls GetCompletion, normally that same worker once its handler returns; a completion queued
// by any other thread wakes a waiting worker.
#ifndef CORVANE_CASTER_ENGINE_IOPORT_H
#define CORVANE_CASTER_ENGINE_IOPORT_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Link of the completion queue. Embedded in every operation record; the layer owns the links
// of queued completions until they are taken.
struct IoQueueLink {
    IoQueueLink* m_pNext = nullptr;
    void* m_pKey = nullptr;
    struct IoOp* m_pOp = nullptr;
    uint32_t m_nBytes = 0;
    int m_nError = 0;
    uint8_t m_nLinkKind = 0; // owned by the layer: how the link is recycled once taken
};

// The record one posted accept or receive completes through (the overlapped record). One
// operation at a time per record; sends need no record of their own per post (the layer keeps
// one internally for each outstanding send and reports this record in the completion).
struct ssl_st; // OpenSSL's SSL

struct IoOp {
    IoQueueLink m_link;
    void* m_pUser = nullptr; // the caller's record that holds this operation
    // Accept completions: the accepted descriptor (non-blocking, close-on-exec) and the peer's
    // address (IPv4, or IPv6 on a dual-stack listener).
    int m_nAcceptedFd = -1;
    sockaddr_storage m_peerAddr{};
};

// Names one association of a socket with the port. Copyable; stays safe to use after the
// socket is closed (operations on it then fail with EBADF).
struct IoHandle {
    uint32_t m_nSlot = 0;
    uint32_t m_nGen = 0; // 0 = no association
    bool Valid() const { return m_nGen != 0; }
};

struct IoCompletion {
    void* m_pKey = nullptr; // null for the posted stop completion
    IoOp* m_pOp = nullptr;  // record of the completed operation; null for posted ones without
    uint32_t m_nBytes = 0;  // bytes moved
    int m_nError = 0;       // 0, or the errno of the failure (ECANCELED after CancelAndClose)
};

enum class IoBackend { Auto, Epoll, Uring };
// "auto", "epoll" or "iouring", in any case; false (and *backend unchanged) for anything else.
bool ParseIoBackend(std::string_view text, IoBackend* backend);

class CIoPort {
public:
    // The epoll backend. Returns null with errno set on failure.
    static std::unique_ptr<CIoPort> Create();
    // The backend asked for: Auto takes io_uring when the kernel grants a ring with what the
    // backend needs, else epoll; Uring falls back to epoll the same way. *why says which one
    // runs and why, for the log. Null with errno set when not even epoll could be had.
    static std::unique_ptr<CIoPort> Create(IoBackend backend, std::string* why);
    virtual ~CIoPort() = default;

    // "epoll" or "iouring".
    virtual const char* Name() const = 0;
    // Between the two, the calling thread's posted sends may be handed to the kernel together
    // at EndBatch instead of one by one (a fan-out round). Calls nest; a backend that writes at
    // once ignores them. Whatever is posted still completes as the contract says.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}

    // Ties a non-blocking socket to the port under key. 0 or an errno. The port does not own
    // the descriptor until CancelAndClose is called on the handle.
    virtual int Associate(int fd, void* key, bool listener, IoHandle* handle) = 0;
    // From now on the socket's bytes go through ssl, set to the server or client state by the
    // caller and without I/O of its own yet; the port owns it from the call on (also when it
    // fails) and frees it at close, after a best-effort close notice. Call right after Associate,
    // before anything is posted. 0, or EBADF for a dead handle, or ENOMEM.
    virtual int AttachTls(IoHandle handle, ssl_st* ssl) = 0;
    // Each returns 0 when the operation is pending (its completion will follow) or an errno
    // when it could not be posted (no completion follows).
    virtual int PostAccept(IoHandle listener, IoOp* op) = 0;
    virtual int PostRecv(IoHandle handle, IoOp* op, char* buffer, size_t length) = 0;
    // Sends length bytes from data; owned, when given, holds the data and is freed after the
    // send completes (data then points into it). The completion reports op.
    virtual int PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                         std::unique_ptr<char[]> owned = nullptr) = 0;
    // PostSend that only queues: nothing is written until FlushSends(handle), so a caller that
    // holds locks queues the bytes in their order and writes them once it has let go.
    virtual int QueueSend(IoHandle handle, IoOp* op, const char* data, size_t length) = 0;
    // Writes what waits on the socket as far as it takes it. 0, or EBADF for a dead handle.
    virtual int FlushSends(IoHandle handle) = 0;
    // Writes at once as much of data as the socket takes, without a completion, but only while
    // no posted send is waiting on the socket (the bytes would overtake it): *sent is then 0.
    // 0 (with *sent bytes written, 0..length), EBADF for a dead handle, or the errno of send.
    // Inside a batch a backend may instead take all of data into the socket's queue, behind what
    // waits there (a copy shared by the batch's calls with the same data; a bounded amount per
    // socket, like a send buffer): *sent counts it, and should it fail, the next SendNow returns
    // the error.
    virtual int SendNow(IoHandle handle, const char* data, size_t length, size_t* sent) = 0;
    virtual int PostCompletion(void* key, IoOp* op, uint32_t bytes) = 0;
    // Closes the socket (abortive: linger on with time 0, so the peer sees a reset) and
    // completes its pending operations with ECANCELED. 0, or EBADF when the handle was dead.
    virtual int CancelAndClose(IoHandle handle, bool abortive) = 0;
    // The descriptor of a live handle, or -1.
    virtual int Descriptor(IoHandle handle) = 0;
    // Shuts a live socket down in both directions (its pending operations then complete).
    // 0, EBADF for a dead handle, or the errno of shutdown.
    virtual int Shutdown(IoHandle handle) = 0;
    // A send of 0 bytes straight on a live socket, outside the queue: 0 when the socket still
    // accepts sends, EBADF for a dead handle, or the errno of send.
    virtual int ProbeNow(IoHandle handle) = 0;

    // Blocks until a completion is available.
    virtual void GetCompletion(IoCompletion* completion) = 0;
    // Takes and forgets every queued completion without delivering it. Used at stop, after the
    // workers have ended and before the records the completions point to are freed.
    virtual void DiscardCompletions() = 0;
};

#endif
