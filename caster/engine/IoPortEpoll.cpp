// The epoll backend of the completion-port layer (see IoPort.h for the contract).
//
// Every associated socket gets a slot. Slots live in fixed chunks that are never freed while the
// port exists, so a readiness event can always look its slot up; each slot carries a generation
// that is bumped when its socket is closed, and the epoll registration carries (slot, generation),
// so readiness reported for a closed descriptor is dropped even after the slot and the
// descriptor number have been reused.
//
// Sockets are registered once, edge-triggered, for input and output. An operation is tried
// at once when it is posted (one recv, send or accept call), except a receive or accept on a
// socket whose last call found no input since its last input edge; when the socket is not
// ready the operation waits in its slot until the next edge. Finished operations are appended to the completion
// queue; workers take them in GetCompletion and, when the queue is empty, wait in epoll_wait
// and do the readiness work themselves. An eventfd wakes a waiting worker when a thread other
// than a worker queues a completion; completions a worker queues (the sends of a fan-out, the
// readiness it handled) wait for that worker to come back for its next one, and a worker that
// takes one while more are queued wakes another, so the queue is drained in parallel without
// two workers handing single completions back and forth.
//
// TLS: a socket with an SSL object reads through a socket BIO and writes into the slot's own
// buffer of encrypted bytes (a BIO of ours that always takes everything), which the port then
// sends like any other bytes. OpenSSL therefore never sees a write that would block: no write
// has to be retried with the same bytes, a send whose caller drops the rest of a block cannot
// leave half a record behind, and the buffer holds at most one record (or one handshake flight)
// because nothing more is encrypted until it is empty. A posted send completes once the socket
// has taken its last record; bytes SendNow reports as written may still wait in the buffer (one
// record at most), and go out before anything else. Every OpenSSL call on a socket runs under
// its slot's mutex, and clears the thread's error queue first.
//
// The slot table, the completion queue and the send records are IoPortParts.h's, shared with
// the io_uring backend.
//
// Locks: each slot's mutex guards its fields; m_queue.m_lock guards the completion queue, the
// sleeper count, the wake flag and the pool of send records (each thread also keeps a small
// cache of free send records of its own, t_sendCache, that needs no lock); the slot table's own
// lock guards slot allocation. Order: slot mutex -> m_queue.m_lock; the table's lock is taken
// alone.
#include "IoPort.h"
#include "IoPortParts.h"

#include "caster/base/Clock.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

using namespace ioport;

constexpr uint32_t kWakeIndex = 0xFFFFFFFFu;
constexpr int kMaxEvents = 64;
constexpr uint64_t kAcceptBackoffMs = 100;
// Plaintext encrypted at a time: one TLS record at most.
constexpr size_t kTlsChunk = 16384;
// The encrypted-bytes buffer of a TLS socket keeps this much room once drained, enough for the
// records of the usual blocks; a larger one (after a handshake flight, a reply or a large block)
// is given back, since it would stay with every connection that ever needed it.
constexpr size_t kCipherKeep = 4096;


struct Slot {
    std::mutex m_mutex;
    uint32_t m_nIndex = 0;
    uint32_t m_nGen = 1; // guarded by m_mutex; bumped at close, never 0
    bool m_bOpen = false;
    bool m_bListener = false;
    // Input may be waiting: false only after a receive (or accept) found none since the last
    // input edge, so a new operation waits for the next edge instead of trying a call that
    // would fail with EAGAIN. With edge-triggered readiness no input is missed: input that
    // arrives after the last call brings an edge, which sets the flag again.
    bool m_bMayRead = true;
    // The peer has closed its side (or the socket has failed): reported once, with the last
    // input. From then on every receive is tried, so the end of stream is read after the data
    // that came with it; a short read no longer means that nothing follows.
    bool m_bInputEnded = false;
    int m_fd = -1;
    void* m_pKey = nullptr;
    IoOp* m_pRecvOp = nullptr;
    char* m_pRecvBuf = nullptr;
    size_t m_nRecvLen = 0;
    SendReq* m_pSendHead = nullptr;
    SendReq* m_pSendTail = nullptr;
    IoOp* m_pAcceptHead = nullptr; // linked through m_link.m_pNext while pending
    IoOp* m_pAcceptTail = nullptr;
    // TLS (null: a plain socket). m_strCipher from m_nCipherDone on: encrypted bytes the socket
    // has not taken yet.
    SSL* m_pSsl = nullptr;
    std::string m_strCipher;
    size_t m_nCipherDone = 0;
    int m_nCipherError = 0;    // a send of encrypted bytes failed: the errno; nothing more goes out
    bool m_bTlsBroken = false; // a fatal TLS error: no close notice, every send fails
    Slot* m_pNextFree = nullptr; // the slot table's
};

// The write side of a TLS socket: appends to the slot's buffer of encrypted bytes.
int CipherWrite(BIO* bio, const char* data, int length) {
    try {
        static_cast<Slot*>(BIO_get_data(bio))->m_strCipher.append(data, size_t(length));
    } catch (...) {
        return -1; // out of memory: the TLS call fails, and with it the connection
    }
    return length;
}

long CipherCtrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* CipherOutMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cipher out");
        if (m) {
            BIO_meth_set_write(m, CipherWrite);
            BIO_meth_set_ctrl(m, CipherCtrl);
        }
        return m;
    }();
    return method;
}


class CEpollPort final : public CIoPort {
public:
    CEpollPort() = default;
    ~CEpollPort() override;
    bool Init();

    const char* Name() const override { return "epoll"; }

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

private:
    void _TryRecv(Slot* slot, Batch& batch);
    void _FlushSends(Slot* slot, Batch& batch);
    void _FailSends(Slot* slot, Batch& batch, int error);
    void _TryRecvTls(Slot* slot, Batch& batch);
    void _FlushSendsTls(Slot* slot, Batch& batch);
    bool _FlushCipher(Slot* slot);
    int _SendNowTls(Slot* slot, const char* data, size_t length, size_t* sent);
    void _CloseTls(Slot* slot, bool abortive);
    int _PostSend(IoHandle handle, IoOp* op, const char* data, size_t length, std::unique_ptr<char[]> owned,
                  bool tryNow);
    void _DrainAccepts(Slot* slot, Batch& batch);
    void _HandleEvent(uint64_t data, uint32_t events);
    void _RetryAccepts();
    void _Push(Batch& batch);

    const uint64_t m_nId = g_nNextPortId.fetch_add(1);
    int m_ep = -1;
    int m_wakeFd = -1;

    CSlotTable<Slot> m_slots;
    CCompletionQueue m_queue;
    int m_nSleepers = 0;         // m_queue.m_lock: workers inside epoll_wait
    bool m_bWakePending = false; // m_queue.m_lock: the eventfd holds an unread wake

    // Accepting paused after running out of descriptors: the listening slot and when to retry.
    std::atomic<uint64_t> m_nBackoffUntil{0};
    std::atomic<uint64_t> m_nBackoffHandle{0};
};

CEpollPort::~CEpollPort() {
    m_slots.ForEach([](Slot& s) {
        if (s.m_pSsl) SSL_free(s.m_pSsl);
        if (s.m_bOpen && s.m_fd >= 0) close(s.m_fd);
        for (SendReq* r = s.m_pSendHead; r;) {
            SendReq* next = r->m_pNextInSlot;
            delete[] r->m_pOwned;
            delete r;
            r = next;
        }
    });
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (m_ep >= 0) close(m_ep);
}

bool CEpollPort::Init() {
    m_ep = epoll_create1(EPOLL_CLOEXEC);
    if (m_ep < 0) return false;
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeIndex;
    return epoll_ctl(m_ep, EPOLL_CTL_ADD, m_wakeFd, &ev) == 0;
}

int CEpollPort::Associate(int fd, void* key, bool listener, IoHandle* handle) {
    Slot* slot = m_slots.Take();
    if (!slot) return EMFILE;
    std::unique_lock<std::mutex> g(slot->m_mutex);
    slot->m_bOpen = true;
    slot->m_bListener = listener;
    // A socket's first receive waits for its first input edge: the registration below reports
    // input that is already there, so a receive tried at once would only find nothing yet as
    // often as it finds the request. The listener drains at once.
    slot->m_bMayRead = listener;
    slot->m_bInputEnded = false;
    slot->m_fd = fd;
    slot->m_pKey = key;
    epoll_event ev{};
    ev.events = listener ? (EPOLLIN | EPOLLET) : (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    ev.data.u64 = (uint64_t(slot->m_nGen) << 32) | slot->m_nIndex;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        slot->m_bOpen = false;
        slot->m_fd = -1;
        slot->m_pKey = nullptr;
        g.unlock();
        m_slots.Give(slot);
        return err;
    }
    handle->m_nSlot = slot->m_nIndex;
    handle->m_nGen = slot->m_nGen;
    return 0;
}

int CEpollPort::AttachTls(IoHandle handle, ssl_st* ssl) {
    std::unique_lock<std::mutex> g;
    Slot* slot = m_slots.Locked(handle, g);
    if (!slot || slot->m_bListener || slot->m_pSsl) {
        SSL_free(ssl);
        return EBADF;
    }
    BIO_METHOD* method = CipherOutMethod();
    BIO* in = BIO_new_socket(slot->m_fd, BIO_NOCLOSE);
    BIO* out = method ? BIO_new(method) : nullptr;
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        ERR_clear_error();
        return ENOMEM;
    }
    BIO_set_data(out, slot);
    BIO_set_init(out, 1);
    SSL_set_bio(ssl, in, out); // ssl owns both from here
    slot->m_pSsl = ssl;
    return 0;
}

void CEpollPort::_TryRecv(Slot* slot, Batch& batch) {
    if (slot->m_pSsl) {
        _TryRecvTls(slot, batch);
        return;
    }
    while (slot->m_pRecvOp && slot->m_bMayRead) {
        ssize_t n = recv(slot->m_fd, slot->m_pRecvBuf, slot->m_nRecvLen, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            slot->m_bMayRead = false;
            return;
        }
        // A read shorter than the buffer took everything the socket held, unless the peer has
        // closed: then the end of stream (a read of 0) is still to come, and no edge will say so.
        if (n > 0 && size_t(n) < slot->m_nRecvLen && !slot->m_bInputEnded) slot->m_bMayRead = false;
        IoOp* op = slot->m_pRecvOp;
        slot->m_pRecvOp = nullptr;
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, n > 0 ? uint32_t(n) : 0, n < 0 ? errno : 0);
    }
}

void CEpollPort::_FailSends(Slot* slot, Batch& batch, int error) {
    while (SendReq* r = slot->m_pSendHead) {
        slot->m_pSendHead = r->m_pNextInSlot;
        Complete(batch, &r->m_link, slot->m_pKey, r->m_link.m_pOp, 0, error);
    }
    slot->m_pSendTail = nullptr;
}

bool CEpollPort::_FlushCipher(Slot* slot) {
    if (slot->m_nCipherError) return false;
    std::string& out = slot->m_strCipher;
    while (slot->m_nCipherDone < out.size()) {
        ssize_t n = send(slot->m_fd, out.data() + slot->m_nCipherDone, out.size() - slot->m_nCipherDone,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
            slot->m_nCipherError = errno;
            slot->m_bTlsBroken = true;
            return false;
        }
        slot->m_nCipherDone += size_t(n);
    }
    out.clear();
    slot->m_nCipherDone = 0;
    if (out.capacity() > kCipherKeep) std::string().swap(out);
    return true;
}

void CEpollPort::_TryRecvTls(Slot* slot, Batch& batch) {
    SSL* ssl = slot->m_pSsl;
    // Unlike a plain socket, a read shorter than the buffer says nothing about what waits: a
    // record's worth is returned at a time. Input is read until OpenSSL wants more.
    while (slot->m_pRecvOp && slot->m_bMayRead) {
        ERR_clear_error();
        int n = SSL_read(ssl, slot->m_pRecvBuf, int(std::min<size_t>(slot->m_nRecvLen, INT_MAX)));
        const int sysErr = errno;
        int error = 0;
        if (n <= 0) {
            const int reason = SSL_get_error(ssl, n);
            n = 0;
            switch (reason) {
            case SSL_ERROR_WANT_READ:
                slot->m_bMayRead = false;
                _FlushCipher(slot); // the handshake's answer, a ticket
                ERR_clear_error();
                if (slot->m_pSendHead && SSL_is_init_finished(ssl)) _FlushSendsTls(slot, batch);
                return;
            case SSL_ERROR_ZERO_RETURN: // the peer's close notice, or its close without one
                break;
            case SSL_ERROR_SYSCALL:
                error = sysErr != 0 ? sysErr : ECONNRESET;
                slot->m_bTlsBroken = true;
                break;
            default: // a failed handshake, a bad record, or no TLS at all
                error = SSL_is_init_finished(ssl) ? ECONNRESET : EPROTO;
                slot->m_bTlsBroken = true;
                break;
            }
            ERR_clear_error();
        }
        _FlushCipher(slot); // an alert, or what a handshake message asked for
        IoOp* op = slot->m_pRecvOp;
        slot->m_pRecvOp = nullptr;
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, uint32_t(n), error);
    }
}

void CEpollPort::_FlushSendsTls(Slot* slot, Batch& batch) {
    SSL* ssl = slot->m_pSsl;
    for (;;) {
        if (!_FlushCipher(slot)) {
            if (slot->m_nCipherError) _FailSends(slot, batch, slot->m_nCipherError);
            return;
        }
        SendReq* r = slot->m_pSendHead;
        if (!r) return;
        // A send completes once the socket has taken its last record, as a plain one completes
        // once the socket has taken its last byte: a final reply followed by a close is whole.
        if (r->m_nDone == r->m_nLength) {
            slot->m_pSendHead = r->m_pNextInSlot;
            if (!slot->m_pSendHead) slot->m_pSendTail = nullptr;
            Complete(batch, &r->m_link, slot->m_pKey, r->m_link.m_pOp, uint32_t(r->m_nLength), 0);
            continue;
        }
        if (slot->m_bTlsBroken) {
            _FailSends(slot, batch, EPIPE);
            return;
        }
        // Sends wait for the handshake, which the receive drives (it flushes them after).
        if (!SSL_is_init_finished(ssl)) return;
        ERR_clear_error();
        int n = SSL_write(ssl, r->m_pData + r->m_nDone, int(std::min(r->m_nLength - r->m_nDone, kTlsChunk)));
        if (n <= 0) {
            ERR_clear_error();
            slot->m_bTlsBroken = true;
            _FailSends(slot, batch, EPIPE);
            return;
        }
        r->m_nDone += size_t(n);
    }
}

int CEpollPort::_SendNowTls(Slot* slot, const char* data, size_t length, size_t* sent) {
    if (slot->m_bTlsBroken) return slot->m_nCipherError ? slot->m_nCipherError : EPIPE;
    if (slot->m_nCipherDone < slot->m_strCipher.size() || !SSL_is_init_finished(slot->m_pSsl)) return 0;
    size_t done = 0;
    while (done < length) {
        ERR_clear_error();
        int n = SSL_write(slot->m_pSsl, data + done, int(std::min(length - done, kTlsChunk)));
        if (n <= 0) {
            ERR_clear_error();
            slot->m_bTlsBroken = true;
            *sent = done;
            return EPIPE;
        }
        done += size_t(n);
        if (!_FlushCipher(slot)) {
            *sent = done;
            return slot->m_nCipherError;
        }
    }
    *sent = done;
    return 0;
}

void CEpollPort::_CloseTls(Slot* slot, bool abortive) {
    if (!slot->m_pSsl) return;
    if (!abortive && !slot->m_bTlsBroken && SSL_is_init_finished(slot->m_pSsl)) {
        // The close notice, if the socket takes it now; nobody waits for the peer's.
        ERR_clear_error();
        SSL_shutdown(slot->m_pSsl);
        _FlushCipher(slot);
    }
    ERR_clear_error();
    SSL_free(slot->m_pSsl); // and its two BIOs
    slot->m_pSsl = nullptr;
    std::string().swap(slot->m_strCipher);
    slot->m_nCipherDone = 0;
    slot->m_nCipherError = 0;
    slot->m_bTlsBroken = false;
}

void CEpollPort::_FlushSends(Slot* slot, Batch& batch) {
    if (slot->m_pSsl) {
        _FlushSendsTls(slot, batch);
        return;
    }
    while (SendReq* r = slot->m_pSendHead) {
        ssize_t n =
            send(slot->m_fd, r->m_pData + r->m_nDone, r->m_nLength - r->m_nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            // The connection is broken: every queued send fails.
            _FailSends(slot, batch, errno);
            return;
        }
        r->m_nDone += size_t(n);
        if (r->m_nDone < r->m_nLength) continue; // partial write: go on with the rest (EAGAIN ends the loop)
        slot->m_pSendHead = r->m_pNextInSlot;
        if (!slot->m_pSendHead) slot->m_pSendTail = nullptr;
        Complete(batch, &r->m_link, slot->m_pKey, r->m_link.m_pOp, uint32_t(r->m_nLength), 0);
    }
}

void CEpollPort::_DrainAccepts(Slot* slot, Batch& batch) {
    while (IoOp* op = slot->m_pAcceptHead) {
        if (!slot->m_bMayRead) return;
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(slot->m_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                slot->m_bMayRead = false;
                return;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: keep the accepts pending and try again shortly
                // instead of failing them (which would only make the engine re-post at once).
                m_nBackoffHandle.store((uint64_t(slot->m_nGen) << 32) | slot->m_nIndex);
                m_nBackoffUntil.store(TickNow() + kAcceptBackoffMs);
                return;
            }
            slot->m_pAcceptHead = reinterpret_cast<IoOp*>(op->m_link.m_pNext);
            if (!slot->m_pAcceptHead) slot->m_pAcceptTail = nullptr;
            op->m_link.m_nLinkKind = LINK_EMBEDDED;
            Complete(batch, &op->m_link, slot->m_pKey, op, 0, err);
            continue;
        }
        slot->m_pAcceptHead = reinterpret_cast<IoOp*>(op->m_link.m_pNext);
        if (!slot->m_pAcceptHead) slot->m_pAcceptTail = nullptr;
        op->m_nAcceptedFd = fd;
        op->m_peerAddr = peer;
        op->m_link.m_nLinkKind = LINK_EMBEDDED;
        Complete(batch, &op->m_link, slot->m_pKey, op, 0, 0);
    }
}

int CEpollPort::PostAccept(IoHandle listener, IoOp* op) {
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
        if (m_nBackoffUntil.load() == 0) _DrainAccepts(slot, batch);
    }
    _Push(batch);
    return 0;
}

int CEpollPort::PostRecv(IoHandle handle, IoOp* op, char* buffer, size_t length) {
    Batch batch;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(handle, g);
        if (!slot || slot->m_bListener) return EBADF;
        if (slot->m_pRecvOp) return EBUSY; // one receive per socket
        slot->m_pRecvOp = op;
        slot->m_pRecvBuf = buffer;
        slot->m_nRecvLen = length;
        _TryRecv(slot, batch);
    }
    _Push(batch);
    return 0;
}

int CEpollPort::PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                         std::unique_ptr<char[]> owned) {
    return _PostSend(handle, op, data, length, std::move(owned), true);
}

int CEpollPort::QueueSend(IoHandle handle, IoOp* op, const char* data, size_t length) {
    return _PostSend(handle, op, data, length, nullptr, false);
}

int CEpollPort::FlushSends(IoHandle handle) {
    Batch batch;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(handle, g);
        if (!slot || slot->m_bListener) return EBADF;
        _FlushSends(slot, batch);
    }
    _Push(batch);
    return 0;
}

int CEpollPort::_PostSend(IoHandle handle, IoOp* op, const char* data, size_t length,
                          std::unique_ptr<char[]> owned, bool tryNow) {
    SendReq* r = m_queue.TakeSendReq(op, data, length, owned.release());
    Batch batch;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(handle, g);
        if (!slot || slot->m_bListener) {
            g = {};
            m_queue.Recycle(&r->m_link);
            return EBADF;
        }
        if (length == 0) {
            // The probe: completes with 0 bytes whatever is queued before it.
            Complete(batch, &r->m_link, slot->m_pKey, op, 0, 0);
        } else {
            if (AppendSend(slot, r) && tryNow) _FlushSends(slot, batch);
        }
    }
    _Push(batch);
    return 0;
}

int CEpollPort::SendNow(IoHandle handle, const char* data, size_t length, size_t* sent) {
    *sent = 0;
    std::unique_lock<std::mutex> g;
    Slot* slot = m_slots.Locked(handle, g);
    if (!slot || slot->m_bListener) return EBADF;
    if (slot->m_pSendHead) return 0; // posted sends go first
    if (slot->m_pSsl) return _SendNowTls(slot, data, length, sent);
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

int CEpollPort::PostCompletion(void* key, IoOp* op, uint32_t bytes) {
    auto* link = new IoQueueLink;
    link->m_nLinkKind = LINK_HEAP;
    Batch batch;
    Complete(batch, link, key, op, bytes, 0);
    _Push(batch);
    return 0;
}

int CEpollPort::CancelAndClose(IoHandle handle, bool abortive) {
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
        _CloseTls(slot, abortive);
        epoll_ctl(m_ep, EPOLL_CTL_DEL, slot->m_fd, nullptr);
        close(slot->m_fd);
        CancelRecvAndAccepts(slot, batch);
        _FailSends(slot, batch, ECANCELED);
        RetireSlot(slot);
    }
    m_slots.Give(slot);
    _Push(batch);
    return 0;
}

void CEpollPort::_Push(Batch& batch) {
    if (!batch.m_pHead) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_queue.m_lock);
        m_queue.AppendLocked(batch);
        if (t_nWorkerOf != m_nId && m_nSleepers > 0 && !m_bWakePending) {
            m_bWakePending = true;
            wake = true;
        }
    }
    if (wake) {
        uint64_t one = 1;
        ssize_t rc = write(m_wakeFd, &one, sizeof(one));
        (void)rc;
    }
}

void CEpollPort::_HandleEvent(uint64_t data, uint32_t events) {
    uint32_t index = uint32_t(data);
    IoHandle h{index, uint32_t(data >> 32)};
    Batch batch;
    {
        std::unique_lock<std::mutex> g;
        Slot* slot = m_slots.Locked(h, g);
        if (!slot) return; // readiness of a descriptor closed since: its slot has a new generation
        if (slot->m_bListener) {
            slot->m_bMayRead = true;
            if (m_nBackoffUntil.load() == 0) _DrainAccepts(slot, batch);
        } else {
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) slot->m_bInputEnded = true;
                slot->m_bMayRead = true;
                _TryRecv(slot, batch);
            }
            if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) _FlushSends(slot, batch);
        }
    }
    _Push(batch);
}

void CEpollPort::_RetryAccepts() {
    uint64_t until = m_nBackoffUntil.load();
    if (until == 0 || TickNow() < until) return;
    if (!m_nBackoffUntil.compare_exchange_strong(until, 0)) return;
    uint64_t data = m_nBackoffHandle.load();
    _HandleEvent(data, EPOLLIN);
}

void CEpollPort::GetCompletion(IoCompletion* completion) {
    t_nWorkerOf = m_nId;
    epoll_event events[kMaxEvents];
    for (;;) {
        IoQueueLink* link = nullptr;
        bool wakeNext = false;
        {
            std::lock_guard<std::mutex> g(m_queue.m_lock);
            link = m_queue.PopLocked();
            if (link) {
                // More work queued and workers asleep: hand some of it to another worker.
                if (!m_queue.EmptyLocked() && m_nSleepers > 0 && !m_bWakePending) {
                    m_bWakePending = true;
                    wakeNext = true;
                }
            } else {
                ++m_nSleepers;
            }
        }
        if (link) {
            if (wakeNext) {
                uint64_t one = 1;
                ssize_t rc = write(m_wakeFd, &one, sizeof(one));
                (void)rc;
            }
            m_queue.Deliver(link, completion);
            return;
        }
        int timeout = m_nBackoffUntil.load() ? int(kAcceptBackoffMs) : -1;
        int n = epoll_wait(m_ep, events, kMaxEvents, timeout);
        {
            std::lock_guard<std::mutex> g(m_queue.m_lock);
            --m_nSleepers;
        }
        for (int i = 0; i < n; ++i) {
            if (uint32_t(events[i].data.u64) == kWakeIndex) {
                uint64_t value = 0;
                ssize_t rc = read(m_wakeFd, &value, sizeof(value));
                (void)rc;
                std::lock_guard<std::mutex> g(m_queue.m_lock);
                m_bWakePending = false;
                continue;
            }
            _HandleEvent(events[i].data.u64, events[i].events);
        }
        _RetryAccepts();
    }
}


} // namespace

std::unique_ptr<CIoPort> CreateUringPort(int* error); // IoPortUring.cpp

bool ParseIoBackend(std::string_view text, IoBackend* backend) {
    std::string lower;
    for (char c : text)
        lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "auto") *backend = IoBackend::Auto;
    else if (lower == "epoll") *backend = IoBackend::Epoll;
    else if (lower == "iouring" || lower == "io_uring") *backend = IoBackend::Uring;
    else return false;
    return true;
}

std::unique_ptr<CIoPort> CIoPort::Create() {
    auto port = std::make_unique<CEpollPort>();
    if (!port->Init()) return nullptr;
    return port;
}

std::unique_ptr<CIoPort> CIoPort::Create(IoBackend backend, std::string* why) {
    if (backend == IoBackend::Epoll) {
        *why = "asked for";
        return Create();
    }
    int error = 0;
    if (auto port = CreateUringPort(&error)) {
        *why = backend == IoBackend::Auto ? "auto: the kernel grants io_uring" : "asked for";
        return port;
    }
    *why = std::string(backend == IoBackend::Auto ? "auto" : "io_uring asked for") +
           ": io_uring refused by the kernel (" + std::strerror(error) + ")";
    return Create();
}
