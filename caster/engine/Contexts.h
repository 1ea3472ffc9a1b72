// The records that travel through the completion port: one _PER_SOCKET_CONTEXT per TCP
// connection (plus one for the listening socket) and one _PER_IO_CONTEXT per posted operation.
//
// Ownership: the engine (CCasterServer) owns every socket context from accept until it is
// released from the garbage list, at least the garbage delay after its removal, so that a
// completion never arrives for freed memory. A socket context owns its socket, its I/O
// contexts, its arrays (not the clients in m_arrClients) and its service session (m_pSession),
// which the engine carries without looking inside and frees with the record.
//
// The 8 KiB buffers of a connection's I/O contexts are the bulk of its memory, so they do not
// wait for the garbage delay: they are pinned by every user (each posted receive and send until
// its completion has been handled, each copy into the send buffer) and go back to the buffer
// pool as soon as the connection is removed and the last pin is dropped (see m_nBufferPins).
//
// Threads and guards (see each field):
//   - fields written once while the connection is handled by a single thread (accept, then the
//     worker running OnReceive for it, since one receive at most is outstanding) and published to
//     other threads through the main lock when the context becomes a source or a client;
//   - m_arrClients: m_lock (shared to walk, exclusive to change);
//   - counters read by the main window without a lock and fields that several threads touch are
//     atomics.
#ifndef CORVANE_CASTER_ENGINE_CONTEXTS_H
#define CORVANE_CASTER_ENGINE_CONTEXTS_H

#include "IoPort.h"
#include "caster/base/PeerAddress.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// What the service above the engine keeps of a connection. Incomplete here: the engine only
// carries the pointer (m_pSession) and hands it to the service's deleter when the record is
// destroyed, so the session lives exactly as long as the record.
struct ServiceSession;
using ServiceSessionDeleter = void (*)(ServiceSession*);
// Registers the deleter of sessions: the service, once per process, before it creates any.
void SetServiceSessionDeleter(ServiceSessionDeleter deleter);

inline constexpr int INVALID_SOCKET = -1;
// Size of the receive buffer of a connection until it is a client, and of a send buffer.
inline constexpr int MAX_BUFFER_LEN = 8192;
// Receive buffer of a connection until it becomes a source: requests and what rovers send after
// their login (position sentences) are short. A request that does not fit is collected in a
// buffer of MAX_BUFFER_LEN; a source's stream is read MAX_BUFFER_LEN bytes at a time.
inline constexpr int SMALL_RECV_LEN = 512;
// A large send fits while the queued bytes stay below this.
inline constexpr int MAX_LARGE_QUEUED = 102400;

enum OPERATION_TYPE : int32_t {
    ACCEPT_POSTED = 0,
    SEND_POSTED = 1,
    RECV_POSTED = 2,
    NULL_POSTED = 3,
};

// Kinds of connection (m_nKind).
enum : int32_t { KIND_NONE = 0, KIND_SOURCE = 1, KIND_CLIENT = 2 };

// Where a movable client stands in a move between sources (m_nMove). Only whole frames change
// hands: a client leaving a source gets its stream up to the next frame end, a joining one from
// the next frame end on.
enum : int32_t {
    MOVE_NONE = 0,     // gets every block of the source that holds it
    MOVE_JOINING = 1,  // gets nothing before the first frame end of a block, then the rest
    MOVE_LEAVING = 2,  // gets the next block up to its first frame end, then is detached
    MOVE_DETACHED = 3, // has its last bytes of this source; the fan-out moves it on
    MOVE_PARKED = 4,   // its source went and no other took it: in no source's array
};

// A bounded pool of MAX_BUFFER_LEN-byte buffers shared by every engine of the process: released
// buffers are kept for reuse up to a bound and freed beyond it, so memory that a burst of
// connections took goes back to the allocator. Any thread.
class CBufferPool {
public:
    static char* Take();            // contents undefined; null when memory is exhausted
    static void Give(char* buffer); // null is ignored
    static size_t Pooled();         // buffers kept for reuse now
};

struct _PER_IO_CONTEXT {
    // Without a buffer: a receive context takes one with Resize, a send context when bytes
    // have to wait, and accept contexts need none.
    _PER_IO_CONTEXT();
    ~_PER_IO_CONTEXT();
    _PER_IO_CONTEXT(const _PER_IO_CONTEXT&) = delete;
    _PER_IO_CONTEXT& operator=(const _PER_IO_CONTEXT&) = delete;

    // The operation record; its m_pUser points back here (FromOp).
    IoOp m_Overlapped;
    // Copy of the socket the operation runs on and of its association; never closed through
    // this copy.
    int m_Socket = INVALID_SOCKET;
    IoHandle m_hIo;
    // Receive buffer (m_nBufferLen bytes: MAX_BUFFER_LEN from the buffer pool, or SMALL_RECV_LEN
    // from the allocator), or the send buffer (MAX_BUFFER_LEN from the pool); null
    // once the connection's buffers have been released (see _PER_SOCKET_CONTEXT). A send
    // context holds a buffer only while bytes wait in it: most sends go straight to the socket,
    // and the buffer is taken when a socket does not take a block whole and given back once
    // those bytes have been sent (m_sendLock).
    char* m_szBuffer = nullptr;
    uint32_t m_nBufferLen = 0;
    // Gives m_szBuffer back (to the pool or the allocator, by its size) and clears it.
    void DropBuffer();
    // Gives the context a buffer of len bytes (SMALL_RECV_LEN or MAX_BUFFER_LEN) that starts
    // with the first keep bytes of the present one. Only while no operation is posted on it.
    // False when memory is exhausted (the present buffer is kept).
    bool Resize(uint32_t len, uint32_t keep);
    // Bytes of the latest receive completion; written by the worker before OnReceive.
    uint32_t m_nLastBytes = 0;
    // Bytes of a first request collected so far in m_szBuffer by earlier receives (the
    // receiving worker's alone: one receive at most is outstanding).
    uint32_t m_nCollected = 0;
    // Set by whoever posts on this context, before the post; read by the completing worker.
    OPERATION_TYPE m_OpType = NULL_POSTED;

    // Send counters. Updated together under m_sendLock by the queuing thread and by the worker
    // completing a send; atomics so that the main window may read them without a lock.
    std::mutex m_sendLock;
    std::atomic<int32_t> m_nQueued{0};     // bytes queued since the buffer was last drained
    std::atomic<int32_t> m_nCompleted{0};  // bytes completed since the buffer was last drained
    std::atomic<int64_t> m_nTotalBytes{0}; // bytes moved since creation (received or sent)
    std::atomic<int32_t> m_nCounter{0};    // sends skipped because the buffer was full
    std::atomic<uint64_t> m_tLastSend{0};  // tick of the latest send completion (creation at first)

    // The connection this context belongs to (null for the listening socket's accepts).
    struct _PER_SOCKET_CONTEXT* m_pOwner = nullptr;

    static _PER_IO_CONTEXT* FromOp(IoOp* op);
};

struct _PER_SOCKET_CONTEXT {
    _PER_SOCKET_CONTEXT();
    ~_PER_SOCKET_CONTEXT();
    _PER_SOCKET_CONTEXT(const _PER_SOCKET_CONTEXT&) = delete;
    _PER_SOCKET_CONTEXT& operator=(const _PER_SOCKET_CONTEXT&) = delete;

    // The socket; INVALID_SOCKET once closed. Closed exactly once, by whoever exchanges it out.
    std::atomic<int> m_Socket{INVALID_SOCKET};
    // The socket's association with the completion port (set before any operation is posted).
    IoHandle m_hIo;
    sockaddr_storage m_ClientAddr{};          // AF_INET or AF_INET6, never IPv4-mapped
    char m_szPeerIp[PEER_TEXT_LEN] = "0.0.0.0"; // m_ClientAddr as text, set at accept
    int m_nPeerPort = 0;                        // m_ClientAddr's port in host order

    // Atomic: the main window reads both for the selected connection while a worker sets them.
    std::atomic<_PER_IO_CONTEXT*> m_pSendIo{nullptr};       // created on the first send (one thread, see top)
    std::atomic<_PER_IO_CONTEXT*> m_pResumeRecvIo{nullptr}; // receive re-posted when a source's reply is sent
    _PER_IO_CONTEXT* m_pFirstRecvIo = nullptr;              // receive context created at accept

    std::string m_strMount; // mountpoint key (or relay key)
    std::atomic<int32_t> m_nKind{KIND_NONE};
    std::atomic<int32_t> m_bCloseAfterSend{0};
    std::atomic<int32_t> m_nDataType{0}; // client: format code of the latest block sent to it
    int64_t m_tConnect = 0;              // wall clock of accept
    // Set by NewDetachedContext: a relay's connection, which its worker reads itself.
    bool m_bDetached = false;
    // The service's session: set once by the service (its first receive, or before a detached
    // context is admitted) and published with release; freed by the destructor.
    std::atomic<ServiceSession*> m_pSession{nullptr};

    std::shared_mutex m_lock;                       // guards m_arrClients
    std::vector<_PER_SOCKET_CONTEXT*> m_arrClients; // m_lock
    std::vector<_PER_IO_CONTEXT*> m_arrIoContexts;  // listening context: the accept contexts
    // A source's: stream bytes the fan-out handed to its clients' sockets (one add per block).
    std::atomic<uint64_t> m_nFannedOutBytes{0};

    // A movable client (CCasterServer::MoveClient) follows whichever source holds it rather than
    // the key in m_strMount, survives its source's removal (parked), and changes sources only at
    // frame boundaries. m_bMovable is set before the client is attached and never changes.
    bool m_bMovable = false;
    std::atomic<int32_t> m_nMove{MOVE_NONE};
    _PER_SOCKET_CONTEXT* m_pFollowed = nullptr; // m_mainLock: the source whose array holds it
    std::string m_strMoveTo;                    // m_mainLock: the key a leaving client goes to
    std::atomic<uint64_t> m_tParked{0};         // tick at which it was parked
    // An unattached connection that waits for its peer (a position) until this tick; then the
    // supervision hands it to IReceiveHandler::OnWaitExpired once. 0: no wait. Whoever
    // exchanges it to 0 first owns the outcome.
    std::atomic<uint64_t> m_tWaitUntil{0};

    // Tick of the latest completion; in the garbage list, the time of removal.
    std::atomic<uint64_t> m_tLastActivity{0};
    std::atomic<uint8_t> m_bSendFailed{0};

    uint64_t m_nId = 0; // a number identifying the context in log lines

    // Pins on the buffers of the I/O contexts: one per posted receive or send until a worker
    // has handled its completion (a cancelled one included), and one for each copy into the
    // send buffer. BUFFERS_RETIRED is set once at removal; from then on no pin is granted, and
    // whoever drops the count to BUFFERS_RETIRED alone (the removal itself when nothing is
    // pinned) gives the buffers back to the pool (ReleaseBuffers).
    static constexpr uint32_t BUFFERS_RETIRED = 0x80000000u;
    std::atomic<uint32_t> m_nBufferPins{0};
    std::atomic<bool> m_bBuffersReleased{false}; // set once ReleaseBuffers has given them back
    // Gives the buffers of every I/O context back to the pool, each once. Called by the thread
    // that retired the last pin, or at release from the garbage list.
    void ReleaseBuffers();
    bool PinBuffers() {
        uint32_t v = m_nBufferPins.load(std::memory_order_relaxed);
        do {
            if (v & BUFFERS_RETIRED) return false;
        } while (!m_nBufferPins.compare_exchange_weak(v, v + 1, std::memory_order_acquire));
        return true;
    }
    void UnpinBuffers() {
        if (m_nBufferPins.fetch_sub(1, std::memory_order_acq_rel) == (BUFFERS_RETIRED | 1u)) ReleaseBuffers();
    }
    // At removal, once the socket is closed (nothing new can be posted on it).
    void RetireBuffers() {
        if (m_nBufferPins.fetch_or(BUFFERS_RETIRED, std::memory_order_acq_rel) == 0) ReleaseBuffers();
    }

    // Request admission: tick of the accept, and whether the connection still counts as one
    // that has not completed a request (for the request deadline and the per-address cap).
    // The flag is cleared exactly once (exchange) by whoever settles the address count.
    uint64_t m_tAccepted = 0;
    std::atomic<bool> m_bRequestPending{false};
    // Links of the engine's queues of connections waiting for their request, oldest first: all
    // of them, and those of the same address (guarded by the engine's m_addrLock; null when not
    // queued).
    _PER_SOCKET_CONTEXT* m_pPendingPrev = nullptr;
    _PER_SOCKET_CONTEXT* m_pPendingNext = nullptr;
    _PER_SOCKET_CONTEXT* m_pAddrPrev = nullptr;
    _PER_SOCKET_CONTEXT* m_pAddrNext = nullptr;
    // Counted against its address's cap of connections without a request (m_addrLock).
    bool m_bAddrCounted = false;
    // From a trusted balancer: the connection's first bytes must be the balancer's header naming
    // the client (set at accept, cleared by the receiving worker once the header is read).
    bool m_bProxyHeader = false;
    // The socket counts among the engine's accepted connections (set at accept).
    bool m_bCountedFd = false;
    // The connection's own connect and release lines are left out (set at accept).
    bool m_bQuietLog = false;
};

#endif
