// The io_uring backend of the completion-port layer (see IoPort.h for the contract).
//
// One ring per port. Every associated socket gets a slot (fixed chunks, never freed while the
// port exists, as in the epoll backend); a submission's user data names (slot, generation, kind),
// never a pointer, so a completion that arrives after its socket was closed (and the slot and
// the descriptor number reused) is recognised by its generation and dropped.
//
// Per socket at most one request of each kind is in the kernel at a time: one receive into the
// caller's buffer, one send (the head of the slot's queue of sends: a partial write is
// continued from the completion, and the next send goes in only when the one before is whole,
// so the bytes keep their order); a listener has one accept in the kernel per posted accept (up
// to 16), each with its own address buffer, so the peer's address comes with the socket even
// when the peer has gone since, and the listen backlog still holds what nobody accepts.
// CancelAndClose cancels the socket's requests synchronously before it closes the descriptor
// and completes the caller's operations: once it has returned the kernel writes into no buffer
// of the caller's.
//
// Submissions are prepared under m_sqLock. Between BeginBatch and EndBatch a thread's
// submissions are only prepared, and EndBatch submits them together: one system call for the
// sends of a whole fan-out round.
//
// Workers: one worker at a time reaps the ring (waits in the kernel for completions and does
// the follow-up work: the rest of a partial send, the next send, the next accept), the others
// wait on m_qCond for queued completions. A completion queued by a thread that is not a worker,
// or queued while more wait and no worker is free, wakes the reaper with a no-op submission.
//
// TLS is not driven here: AttachTls fails with EOPNOTSUPP, and the server keeps the epoll
// backend whenever a TLS listener is configured.
//
// The slot table, the completion queue and the send records are IoPortParts.h's, shared with
// the epoll backend.
//
// Locks: each slot's mutex guards its fields; m_sqLock guards the submission side of the ring;
// m_queue.m_lock guards the completion queue and the worker counters. Order: slot mutex ->
// m_sqLock, slot mutex -> m_queue.m_lock; the slot table's lock is taken alone. Only the reaper
// touches the completion side of the ring.
#include "IoPort.h"
#include "IoPortParts.h"

#include "caster/base/Clock.h"

#include <liburing.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

namespace ioport {

// A fan-out block taken by SendNow inside a batch: one copy shared by every socket it goes to,
// freed when the last of those sends has ended.
struct SharedBlock {
    std::atomic<uint32_t> m_nRefs{1};
    size_t m_nLength = 0;
    char* Data() { return reinterpret_cast<char*>(this + 1); }
    static SharedBlock* New(const char* data, size_t length) {
        void* mem = ::operator new(sizeof(SharedBlock) + length, std::nothrow);
        if (!mem) return nullptr;
        auto* b = new (mem) SharedBlock;
        b->m_nLength = length;
        std::memcpy(b->Data(), data, length);
        return b;
    }
    void Release() {
        if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~SharedBlock();
            ::operator delete(this);
        }
    }
};

} // namespace ioport

namespace {

using namespace ioport;

constexpr unsigned kSqEntries = 16384; // a fan-out round of most casters in one submission
constexpr unsigned kCqEntries = 65536;
constexpr uint64_t kAcceptBackoffMs = 100;
// Accepts of one listener in the kernel at once, each with its own peer address.
constexpr uint32_t kMaxArmedAccepts = 16;
// Bytes SendNow takes into a socket's queue at most, about what a socket's send buffer takes at
// once: a burst of blocks goes on as it would through a socket, a stalled reader stops taking.
constexpr size_t kMaxTakenBytes = 65536;

enum Kind : uint32_t { K_RECV = 1, K_SEND = 2, K_ACCEPT = 3, K_WAKE = 4 };

// Bits 0-23 the slot, 24-27 the kind, 28-31 which of a listener's accepts, 32-63 the generation.
uint64_t UserData(uint32_t index, uint32_t gen, Kind kind, uint32_t sub = 0) {
    return (uint64_t(gen) << 32) | (uint64_t(sub) << 28) | (uint64_t(kind) << 24) | index;
}

// Nesting depth of BeginBatch on this thread: while above 0 submissions wait for EndBatch.
thread_local int t_nBatchDepth = 0;


// The block of the batch's fan-out round: the caller's bytes it copies (their address and
// length name them within one batch) and the copy, with one reference held by the batch.
thread_local const char* t_pBlockSource = nullptr;
thread_local SharedBlock* t_pBlock = nullptr;


struct Slot {
    std::mutex m_mutex;
    uint32_t m_nIndex = 0;
    uint32_t m_nGen = 1; // bumped at close; kept below 2^32 and never 0
    bool m_bOpen = false;
    bool m_bListener = false;
    bool m_bRecvInFlight = false;
    bool m_bSendInFlight = false;
    uint32_t m_nAcceptsArmed = 0;   // bit i: accept i is in the kernel
    uint32_t m_nAcceptsPending = 0; // posted accepts (the list below)
    int m_nSendError = 0; // a send taken by SendNow failed: the errno, returned by the next SendNow
    size_t m_nTakenBytes = 0; // bytes of the sends taken by SendNow still queued
    int m_fd = -1;
    void* m_pKey = nullptr;
    IoOp* m_pRecvOp = nullptr;
    SendReq* m_pSendHead = nullptr;
    SendReq* m_pSendTail = nullptr;
    IoOp* m_pAcceptHead = nullptr;
    IoOp* m_pAcceptTail = nullptr;
    // A listener's peer addresses, one per accept in the kernel (kept once allocated).
    std::unique_ptr<sockaddr_storage[]> m_pAcceptAddrs;
    socklen_t m_acceptLens[kMaxArmedAccepts] = {};
    Slot* m_pNextFree = nullptr;
};


class CUringPort;
thread_local CUringPort* t_pBatchPort = nullptr;

class CUringPort final : public CIoPort {
public:
    CUringPort() = default;
    ~CUringPort() override;
    int Init();

    const char* Name() const override { return "iouring"; }
    int Associate(int fd, void* key, bool listener, IoHandle* handle) override;
    int AttachTls(IoHandle handle, ssl_st* ssl) override;
    int PostAccept(IoHandle listener, IoOp* op) override;
    int PostRecv(IoHandle handle, IoOp* op, char* buffer, size_t length) override;
    int PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                 std::unique_ptr<char[]> owned) override;
    int QueueSend(IoHandle handle, IoOp* op, const char* data, size_t length) override;
    int FlushSends(IoHandle handle) override;
    int SendNow(IoHandle handle, const char* data, size_t length, size_t* sent) override;
    int PostCompletion(void* key, IoOp* op, uint32_t bytes) override;
    int CancelAndClose(IoHandle handle, bool abortive) override;
    int Descriptor(IoHandle handle) override { return m_slots.Descriptor(handle); }
    int Shutdown(IoHandle handle) override { return m_slots.Shutdown(handle); }
    int ProbeNow(IoHandle handle) override { return m_slots.ProbeNow(handle); }
    void GetCompletion(IoCompletion* completion) override;
    void DiscardCompletions() override { m_queue.Discard(); }
    void BeginBatch() override;
    void EndBatch() override;

private:
    io_uring_sqe* _Sqe(); // m_sqLock held
    void _SubmitLocked();  // m_sqLock held
    void _Submit(bool force = false);
    void _SubmitSend(Slot* slot);
    void _ArmAccepts(Slot* slot);
    void _FailSends(Slot* slot, Batch& batch, int error);
    void _EndSend(Slot* slot, SendReq* r, Batch& batch, uint32_t bytes, int error);
    int _PostSend(IoHandle handle, IoOp* op, const char* data, size_t length, std::unique_ptr<char[]> owned,
                  bool submitNow);
    void _HandleCqe(uint64_t data, int res, Batch& batch);
    void _Reap();
    void _WakeReaper(); // m_queue.m_lock held
    void _Push(Batch& batch);

    const uint64_t m_nId = g_nNextPortId.fetch_add(1);
    io_uring m_ring{};
    bool m_bRing = false;

    // Freed after the destructor's body has closed the ring: requests in it must not outlive
    // their slots.
    CSlotTable<Slot> m_slots;

    std::mutex m_sqLock;
    unsigned m_nUnsubmitted = 0; // guarded by m_sqLock: prepared, not yet submitted

    CCompletionQueue m_queue; // its m_lock also guards the worker counters below
    std::condition_variable m_qCond;
    int m_nWaiters = 0;              // guarded by m_queue.m_lock: workers waiting on m_qCond
    bool m_bReaping = false;         // guarded by m_queue.m_lock: a worker is (or is about to be) in the ring
    bool m_bWakePending = false;     // guarded by m_queue.m_lock: a wake no-op is in the ring

    std::atomic<uint64_t> m_nBackoffUntil{0};
    std::atomic<uint64_t> m_nBackoffHandle{0};
};

CUringPort::~CUringPort() {
    m_slots.ForEach([](Slot& s) {
        if (s.m_bOpen && s.m_fd >= 0) close(s.m_fd);
        for (SendReq* r = s.m_pSendHead; r;) {
            SendReq* next = r->m_pNextInSlot;
            if (r->m_pBlock) r->m_pBlock->Release();
            delete[] r->m_pOwned;
            delete r;
            r = next;
        }
    });
    // The ring goes before the slots (m_slots is freed after this body): requests still in it
    // (none after the closes above cancelled them, but a caller may have left sockets open)
    // must not outlive their slots.
    if (m_bRing) io_uring_queue_exit(&m_ring);
}

int CUringPort::Init() {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = kCqEntries;
    int rc = io_uring_queue_init_params(kSqEntries, &m_ring, &p);
    if (rc < 0) return -rc;
    m_bRing = true;
    // Completions that do not fit the ring wait in the kernel instead of being lost; waiting
    // with a time limit must not take a submission entry (the reaper does not submit).
    if (!(p.features & IORING_FEAT_NODROP) || !(p.features & IORING_FEAT_EXT_ARG)) return ENOTSUP;
    io_uring_probe* probe = io_uring_get_probe_ring(&m_ring);
    if (!probe) return ENOTSUP;
    bool ok = io_uring_opcode_supported(probe, IORING_OP_RECV) && io_uring_opcode_supported(probe, IORING_OP_SEND) &&
              io_uring_opcode_supported(probe, IORING_OP_ACCEPT) &&
              io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL) && io_uring_opcode_supported(probe, IORING_OP_NOP);
    io_uring_free_probe(probe);
    if (!ok) return ENOTSUP;
    // Synchronous cancellation (which a close relies on): a kernel without it says EINVAL, one
    // with it finds nothing to cancel.
    io_uring_sync_cancel_reg reg{};
    reg.fd = -1;
    reg.flags = IORING_ASYNC_CANCEL_ANY;
    reg.timeout.tv_sec = -1;
    reg.timeout.tv_nsec = -1;
    rc = io_uring_register_sync_cancel(&m_ring, &reg);
    if (rc != -ENOENT && rc != 0) return ENOTSUP;
    return 0;
}

io_uring_sqe* CUringPort::_Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&m_ring);
    while (!sqe) {
        // The submission ring is full: hand what is prepared to the kernel.
        _SubmitLocked();
        sqe = io_uring_get_sqe(&m_ring);
    }
    ++m_nUnsubmitted;
    return sqe;
}

void CUringPort::_SubmitLocked() {
    if (m_nUnsubmitted == 0) return;
    int rc;
    do {
        rc = io_uring_submit(&m_ring);
    } while (rc == -EINTR || rc == -EAGAIN || rc == -EBUSY);
    m_nUnsubmitted = 0;
}

void CUringPort::_Submit(bool force) {
    if (!force && t_nBatchDepth > 0 && t_pBatchPort == this) return;
    std::lock_guard<std::mutex> g(m_sqLock);
    _SubmitLocked();
}

void CUringPort::BeginBatch() {
    if (t_nBatchDepth++ == 0) t_pBatchPort = this;
}

void CUringPort::EndBatch() {
    if (t_nBatchDepth == 0 || --t_nBatchDepth > 0) return;
    t_pBatchPort = nullptr;
    _Submit(true);
    if (t_pBlock) t_pBlock->Release();
    t_pBlock = nullptr;
    t_pBlockSource = nullptr;
}

int CUringPort::Associate(int fd, void* key, bool listener, IoHandle* handle) {
    Slot* slot = m_slots.Take();
    if (!slot) return EMFILE;
    std::lock_guard<std::mutex> g(slot->m_mutex);
    slot->m_bOpen = true;
    slot->m_bListener = listener;
    slot->m_fd = fd;
    slot->m_pKey = key;
    handle->m_nSlot = slot->m_nIndex;
    handle->m_nGen = slot->m_nGen;
    return 0;
}

int CUringPort::AttachTls(IoHandle, ssl_st* ssl) {
    SSL_free(ssl);
    return EOPNOTSUPP;
}

void CUringPort::_SubmitSend(Slot* slot) {
    SendReq* r = slot->m_pSendHead;
    slot->m_bSendInFlight = true;
    std::lock_guard<std::mutex> g(m_sqLock);
    io_uring_sqe* sqe = _Sqe();
    io_uring_prep_send(sqe, slot->m_fd, r->m_pData + r->m_nDone, r->m_nLength - r->m_nDone, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, UserData(slot->m_nIndex, slot->m_nGen, K_SEND));
}

// As many accepts in the kernel as are posted (up to kMaxArmedAccepts): an accepted socket
// always has an operation to complete, and the backlog holds the rest.
void CUringPort::_ArmAccepts(Slot* slot) {
    if (m_nBackoffUntil.load() != 0) return;
    if (!slot->m_pAcceptAddrs) slot->m_pAcceptAddrs.reset(new sockaddr_storage[kMaxArmedAccepts]);
    bool armed = false;
    while (uint32_t(__builtin_popcount(slot->m_nAcceptsArmed)) < std::min(slot->m_nAcceptsPending, kMaxArmedAccepts)) {
        uint32_t i = uint32_t(__builtin_ctz(~slot->m_nAcceptsArmed));
        slot->m_nAcceptsArmed |= 1u << i;
        slot->m_acceptLens[i] = sizeof(sockaddr_storage);
        std::lock_guard<std::mutex> g(m_sqLock);
        io_uring_sqe* sqe = _Sqe();
        io_uring_prep_accept(sqe, slot->m_fd, reinterpret_cast<sockaddr*>(&slot->m_pAcceptAddrs[i]),
                             &slot->m_acceptLens[i], SOCK_NONBLOCK | SOCK_CLOEXEC);
        io_uring_sqe_set_data64(sqe, UserData(slot->m_nIndex, slot->m_nGen, K_ACCEPT, i));
        armed = true;
    }
    if (armed) _Submit();
}

int CUringPort::PostAccept(IoHandle listener, IoOp* op) {
    Batch batch;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(listener, g);
        if (!slot || !slot->m_bListener) return EBADF;
        op->m_nAcceptedFd = -1;
        op->m_link.m_pNext = nullptr;
        if (slot->m_pAcceptTail)
            slot->m_pAcceptTail->m_link.m_pNext = &op->m_link;
        else
            slot->m_pAcceptHead = op;
        slot->m_pAcceptTail = op;
        ++slot->m_nAcceptsPending;
        _ArmAccepts(slot);
    }
    _Push(batch);
    return 0;
}

int CUringPort::PostRecv(IoHandle handle, IoOp* op, char* buffer, size_t length) {
    std::unique_lock<std::mutex> g;
    Slot* slot = m_slots.Locked(handle, g);
    if (!slot || slot->m_bListener) return EBADF;
    if (slot->m_pRecvOp) return EBUSY;
    slot->m_pRecvOp = op;
    slot->m_bRecvInFlight = true;
    {
        std::lock_guard<std::mutex> sg(m_sqLock);
        io_uring_sqe* sqe = _Sqe();
        io_uring_prep_recv(sqe, slot->m_fd, buffer, length, 0);
        io_uring_sqe_set_data64(sqe, UserData(slot->m_nIndex, slot->m_nGen, K_RECV));
    }
    g.unlock();
    _Submit();
    return 0;
}

int CUringPort::PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                         std::unique_ptr<char[]> owned) {
    return _PostSend(handle, op, data, length, std::move(owned), true);
}

int CUringPort::QueueSend(IoHandle handle, IoOp* op, const char* data, size_t length) {
    return _PostSend(handle, op, data, length, nullptr, false);
}

int CUringPort::FlushSends(IoHandle handle) {
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(handle, g);
        if (!slot || slot->m_bListener) return EBADF;
        if (slot->m_bSendInFlight || !slot->m_pSendHead) return 0;
        _SubmitSend(slot);
    }
    _Submit();
    return 0;
}

int CUringPort::_PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                          std::unique_ptr<char[]> owned, bool submitNow) {
    SendReq* r = m_queue.TakeSendReq(op, data, length, owned.release());
    Batch batch;
    bool submitted = false;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(handle, g);
        if (!slot || slot->m_bListener) {
            g = {};
            m_queue.Recycle(&r->m_link);
            return EBADF;
        }
        if (length == 0) {
            Complete(batch, &r->m_link, slot->m_pKey, op, 0, 0); // the probe
        } else {
            // Sends queued before this one wait for their flush, or follow the one in flight.
            if (AppendSend(slot, r) && submitNow) {
                _SubmitSend(slot);
                submitted = true;
            }
        }
    }
    if (submitted) _Submit();
    _Push(batch);
    return 0;
}

int CUringPort::SendNow(IoHandle handle, const char* data, size_t length, size_t* sent) {
    *sent = 0;
    std::unique_lock<std::mutex> g;
    Slot* slot = m_slots.Locked(handle, g);
    if (!slot || slot->m_bListener) return EBADF;
    if (slot->m_nSendError) return slot->m_nSendError;
    if (t_nBatchDepth > 0 && t_pBatchPort == this && length > 0) {
        // A fan-out round: the bytes join the socket's queue (behind anything already there, so
        // nothing is overtaken) from one shared copy, and go to the kernel with the batch.
        if (slot->m_nTakenBytes + length > kMaxTakenBytes) return 0;
        if (t_pBlockSource != data || !t_pBlock || t_pBlock->m_nLength != length) {
            if (t_pBlock) t_pBlock->Release();
            t_pBlock = SharedBlock::New(data, length);
            t_pBlockSource = t_pBlock ? data : nullptr;
        }
        if (t_pBlock) {
            t_pBlock->m_nRefs.fetch_add(1, std::memory_order_relaxed);
            SendReq* r = m_queue.TakeSendReq(nullptr, t_pBlock->Data(), length, nullptr);
            r->m_pBlock = t_pBlock;
            slot->m_nTakenBytes += length;
            // Sends already queued are in the kernel (the completion goes on with this one) or
            // wait for their flush.
            if (AppendSend(slot, r)) _SubmitSend(slot);
            *sent = length;
            return 0;
        }
    }
    if (slot->m_pSendHead) return 0; // posted sends go first
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(slot->m_fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            *sent = done;
            return errno;
        }
        done += size_t(n);
    }
    *sent = done;
    return 0;
}

int CUringPort::PostCompletion(void* key, IoOp* op, uint32_t bytes) {
    auto* link = new IoQueueLink;
    link->m_nLinkKind = LINK_HEAP;
    Batch batch;
    Complete(batch, link, key, op, bytes, 0);
    _Push(batch);
    return 0;
}

// A send has ended: a posted one completes, one taken by SendNow goes back to the pool.
void CUringPort::_EndSend(Slot* slot, SendReq* r, Batch& batch, uint32_t bytes, int error) {
    void* key = slot->m_pKey;
    if (SharedBlock* b = r->m_pBlock) {
        slot->m_nTakenBytes -= r->m_nLength;
        r->m_pBlock = nullptr;
        b->Release();
        m_queue.Recycle(&r->m_link);
        return;
    }
    Complete(batch, &r->m_link, key, r->m_link.m_pOp, bytes, error);
}

void CUringPort::_FailSends(Slot* slot, Batch& batch, int error) {
    while (SendReq* r = slot->m_pSendHead) {
        slot->m_pSendHead = r->m_pNextInSlot;
        _EndSend(slot, r, batch, 0, error);
    }
    slot->m_pSendTail = nullptr;
}

int CUringPort::CancelAndClose(IoHandle handle, bool abortive) {
    Batch batch;
    Slot* slot = nullptr;
    {
        std::unique_lock<std::mutex> g;
        slot = m_slots.Locked(handle, g);
        if (!slot) return EBADF;
        if (abortive && !slot->m_bListener) {
            linger lg{1, 0};
            setsockopt(slot->m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        if (slot->m_bRecvInFlight || slot->m_bSendInFlight || slot->m_nAcceptsArmed) {
            // Prepared requests of this socket must reach the kernel before they can be found.
            _Submit(true);
            io_uring_sync_cancel_reg reg{};
            reg.fd = slot->m_fd;
            reg.flags = IORING_ASYNC_CANCEL_FD | IORING_ASYNC_CANCEL_ALL;
            reg.timeout.tv_sec = -1;
            reg.timeout.tv_nsec = -1;
            int rc;
            do {
                rc = io_uring_register_sync_cancel(&m_ring, &reg);
            } while (rc == -EINTR || rc == -EALREADY);
        }
        close(slot->m_fd);
        CancelRecvAndAccepts(slot, batch);
        _FailSends(slot, batch, ECANCELED);
        slot->m_bRecvInFlight = slot->m_bSendInFlight = false;
        slot->m_nAcceptsArmed = slot->m_nAcceptsPending = 0;
        slot->m_nSendError = 0;
        slot->m_nTakenBytes = 0;
        RetireSlot(slot);
    }
    m_slots.Give(slot);
    _Push(batch);
    return 0;
}

void CUringPort::_HandleCqe(uint64_t data, int res, Batch& batch) {
    const Kind kind = Kind((data >> 24) & 0xF);
    if (kind == K_WAKE) {
        std::lock_guard<std::mutex> g(m_queue.m_lock);
        m_bWakePending = false;
        return;
    }
    IoHandle h{uint32_t(data & 0xFFFFFF), uint32_t(data >> 32)};
    std::unique_lock<std::mutex> g;
    Slot* slot = m_slots.Locked(h, g);
    if (!slot) {
        // The socket was closed since: only an accepted descriptor needs anything done.
        if (kind == K_ACCEPT && res >= 0) close(res);
        return;
    }
    bool submit = false;
    switch (kind) {
    case K_RECV: {
        slot->m_bRecvInFlight = false;
        IoOp* op = slot->m_pRecvOp;
        if (!op) break;
        slot->m_pRecvOp = nullptr;
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, res > 0 ? uint32_t(res) : 0, res < 0 ? -res : 0);
        break;
    }
    case K_SEND: {
        slot->m_bSendInFlight = false;
        SendReq* r = slot->m_pSendHead;
        if (!r) break;
        if (res < 0 && res != -EINTR && res != -EAGAIN) {
            // The connection is broken: every queued send fails, and so does the next SendNow
            // (the bytes it reported as sent are lost).
            slot->m_nSendError = -res;
            _FailSends(slot, batch, -res);
            break;
        }
        if (res > 0) r->m_nDone += size_t(res);
        if (r->m_nDone == r->m_nLength) {
            slot->m_pSendHead = r->m_pNextInSlot;
            if (!slot->m_pSendHead) slot->m_pSendTail = nullptr;
            _EndSend(slot, r, batch, uint32_t(r->m_nLength), 0);
        }
        // The rest of a partial write, or the next send: one at a time keeps the byte order.
        if (slot->m_pSendHead) {
            _SubmitSend(slot);
            submit = true;
        }
        break;
    }
    case K_ACCEPT: {
        const uint32_t i = uint32_t(data >> 28) & 0xF;
        slot->m_nAcceptsArmed &= ~(1u << i);
        IoOp* op = slot->m_pAcceptHead;
        if (res >= 0 && !op) {
            close(res); // no accept waits (cannot happen: one is armed per posted accept)
        } else if (res >= 0 || (res != -EMFILE && res != -ENFILE && res != -ENOBUFS && res != -ENOMEM &&
                                res != -ECANCELED && res != -EINTR && res != -ECONNABORTED &&
                                res != -EPROTO && res != -EAGAIN)) {
            slot->m_pAcceptHead = reinterpret_cast<IoOp*>(op->m_link.m_pNext);
            if (!slot->m_pAcceptHead) slot->m_pAcceptTail = nullptr;
            --slot->m_nAcceptsPending;
            op->m_nAcceptedFd = res >= 0 ? res : -1;
            op->m_peerAddr = {};
            if (res >= 0) op->m_peerAddr = slot->m_pAcceptAddrs[i];
            op->m_link.m_nLinkKind = LINK_EMBEDDED;
            Complete(batch, &op->m_link, slot->m_pKey, op, 0, res >= 0 ? 0 : -res);
        } else if (res == -EMFILE || res == -ENFILE || res == -ENOBUFS || res == -ENOMEM) {
            // Out of descriptors or memory: accepts stay pending and are tried again shortly.
            m_nBackoffHandle.store((uint64_t(slot->m_nGen) << 32) | slot->m_nIndex);
            m_nBackoffUntil.store(TickNow() + kAcceptBackoffMs);
        }
        _ArmAccepts(slot);
        break;
    }
    default:
        break;
    }
    g.unlock();
    if (submit) _Submit();
}

void CUringPort::_Reap() {
    io_uring_cqe* cqe = nullptr;
    int rc;
    uint64_t until = m_nBackoffUntil.load();
    if (until) {
        uint64_t now = TickNow();
        __kernel_timespec ts{};
        uint64_t ms = until > now ? until - now : 0;
        ts.tv_sec = int64_t(ms / 1000);
        ts.tv_nsec = int64_t(ms % 1000) * 1000000;
        rc = io_uring_wait_cqe_timeout(&m_ring, &cqe, &ts);
    } else {
        rc = io_uring_wait_cqe(&m_ring, &cqe);
    }
    Batch batch;
    // What the completions lead to (the rest of a send, the next send, the next accept) goes to
    // the kernel in one submission once they have all been handled.
    BeginBatch();
    if (rc == 0) {
        io_uring_cqe* cqes[256];
        for (;;) {
            unsigned n = io_uring_peek_batch_cqe(&m_ring, cqes, 256);
            if (n == 0) break;
            for (unsigned i = 0; i < n; ++i) {
                uint64_t data = io_uring_cqe_get_data64(cqes[i]);
                int res = cqes[i]->res;
                _HandleCqe(data, res, batch);
            }
            io_uring_cq_advance(&m_ring, n);
            if (n < 256) break;
        }
    }
    until = m_nBackoffUntil.load();
    if (until && TickNow() >= until && m_nBackoffUntil.compare_exchange_strong(until, 0)) {
        uint64_t data = m_nBackoffHandle.load();
        IoHandle h{uint32_t(data), uint32_t(data >> 32)};
        std::unique_lock<std::mutex> g;
        if (Slot* slot = m_slots.Locked(h, g)) _ArmAccepts(slot);
    }
    EndBatch();
    _Push(batch);
}

// m_queue.m_lock held.
void CUringPort::_WakeReaper() {
    if (!m_bReaping || m_bWakePending) return;
    m_bWakePending = true;
    std::lock_guard<std::mutex> g(m_sqLock);
    io_uring_sqe* sqe = _Sqe();
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, UserData(0, 0, K_WAKE));
    _SubmitLocked();
}

void CUringPort::_Push(Batch& batch) {
    if (!batch.m_pHead) return;
    std::lock_guard<std::mutex> g(m_queue.m_lock);
    m_queue.AppendLocked(batch);
    // A worker queuing its own handler's completions comes back for them; any other thread
    // hands them to a waiting worker, or wakes the one in the ring.
    if (t_nWorkerOf == m_nId) {
        if (batch.m_nCount > 1 && m_nWaiters > 0) m_qCond.notify_one();
        return;
    }
    if (m_nWaiters > 0)
        m_qCond.notify_one();
    else
        _WakeReaper();
}

void CUringPort::GetCompletion(IoCompletion* completion) {
    t_nWorkerOf = m_nId;
    std::unique_lock<std::mutex> g(m_queue.m_lock);
    for (;;) {
        if (IoQueueLink* link = m_queue.PopLocked()) {
            // More queued: hand it to a waiting worker, or to the one in the ring.
            if (!m_queue.EmptyLocked()) {
                if (m_nWaiters > 0)
                    m_qCond.notify_one();
                else
                    _WakeReaper();
            }
            g.unlock();
            m_queue.Deliver(link, completion);
            return;
        }
        if (!m_bReaping) {
            m_bReaping = true;
            g.unlock();
            _Reap();
            g.lock();
            m_bReaping = false;
            // Someone must take the ring over if this worker now returns with a completion.
            if (m_nWaiters > 0) m_qCond.notify_one();
            continue;
        }
        ++m_nWaiters;
        m_qCond.wait(g);
        --m_nWaiters;
    }
}


} // namespace

std::unique_ptr<CIoPort> CreateUringPort(int* error) {
    auto port = std::make_unique<CUringPort>();
    int rc = port->Init();
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    return port;
}
