/*
 * Runs every simulated client on one thread driven by epoll, which Start launches and Stop joins.
 * Clients are stored mountpoint by mountpoint, each with its own slice of one large buffer. That
 * slice first holds the reply header and later serves the stream checker. Each client moves from
 * Idle through Connecting, an optional TLS Handshake and WaitReply to Streaming, or ends in Failed
 * or Dropped. The main thread sees progress only through the atomic counters. It steers the thread
 * through the window times, the final-count flag and the quit flag.
 */
#include "ClientDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::load {

namespace {

// The reply header is collected in the client's own buffer up to this length; when it reaches this
// length, ParseReply is told the buffer is full.
constexpr size_t kReplyBytes = 1024; // longest reply header taken
// A single receive buffer serves all clients, since only the client thread reads. It also holds
// leftover stream bytes from a reply, which are at most kReplyBytes.
constexpr size_t kScratchBytes = 64 * 1024;
// When epoll_wait fills every slot, the optional poll pause is skipped so the backlog is served at
// once.
constexpr int kMaxEvents = 1024;

} // namespace

// Each client's buffer is as large as the bigger of the reply and checker needs, because one
// region serves both phases. Options, mounts and sources are kept by reference and must outlive
// the driver.
CClientDriver::CClientDriver(const LoadOptions& options, const FrameLayout& layout, const CSendLog& log,
                             const std::vector<std::string>& mounts, const CSourceDriver& sources)
    : m_options(options), m_arrMounts(mounts), m_sources(sources),
      m_nBufferBytes(std::max(kReplyBytes, CStreamChecker::BufferBytes(layout.Size()))),
      m_arrScratch(kScratchBytes) {
    const size_t total = static_cast<size_t>(options.m_nClients) * mounts.size();
    m_arrBuffers.resize(total * m_nBufferBytes);
    m_arrClients.resize(total);
    for (size_t i = 0; i < total; ++i) {
        Client& c = m_arrClients[i];
        // Client i belongs to mountpoint i / m_nClients. With 3 clients and 2 mountpoints, indices
        // 0–2 are mount 0 and 3–5 are mount 1. Logins start in index order, so they proceed
        // mountpoint by mountpoint.
        c.m_nMount = static_cast<uint32_t>(i / options.m_nClients);
        c.m_checker.Init(c.m_nMount, Buffer(static_cast<uint32_t>(i)));
    }
    for (const std::string& m : mounts)
        m_arrRequests.push_back(ClientRequest(options, m));
    // A zero entry keeps CheckComplete from counting that mountpoint until Run copies the real
    // counts in.
    m_arrFinal.assign(mounts.size(), 0);
    m_env.m_pLayout = &layout;
    m_env.m_pLog = &log;
}

// Stop runs first so the client thread and every SSL object are gone before the context they came
// from is freed.
CClientDriver::~CClientDriver() {
    Stop();
    SSL_CTX_free(m_pTls);
}

bool CClientDriver::Start(std::string* error) {
    m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_nEpoll < 0) {
        *error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    if (m_options.m_bTls) {
        // A load tool measures the caster, not certificates: the peer is not verified.
        m_pTls = SSL_CTX_new(TLS_client_method());
        if (!m_pTls) {
            *error = "SSL_CTX_new failed";
            return false;
        }
        // Releasing idle buffers keeps memory per connection small when thousands of clients are
        // open. With the EOF option, a close without close_notify reads as an ordinary end.
        SSL_CTX_set_min_proto_version(m_pTls, TLS1_2_VERSION);
        SSL_CTX_set_verify(m_pTls, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_options(m_pTls, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_mode(m_pTls, SSL_MODE_RELEASE_BUFFERS);
    }
    // The thread is started only after the TLS context exists, because Connect and OnEvent read
    // m_pTls.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The client thread copies both values into m_env after each epoll_wait, so a new window applies
// from the next loop pass.
void CClientDriver::SetWindow(uint64_t startNs, uint64_t endNs) {
    m_nWindowStartNs.store(startNs, std::memory_order_relaxed);
    m_nWindowEndNs.store(endNs, std::memory_order_relaxed);
}

void CClientDriver::SetFinalCounts() {
    // This release pairs with the acquire in Run, which then reads the sources' final counts
    // exactly once.
    m_bFinalSet.store(true, std::memory_order_release);
}

// Sockets are closed only after the join, so the client thread never uses a closed descriptor. A
// second call finds nothing to join and every descriptor at -1.
void CClientDriver::Stop() {
    if (m_thread.joinable()) {
        m_bQuit.store(true, std::memory_order_release);
        m_thread.join();
    }
    for (Client& c : m_arrClients)
        Close(c);
    if (m_nEpoll >= 0) close(m_nEpoll);
    m_nEpoll = -1;
}

void CClientDriver::Connect(uint32_t index) {
    Client& c = m_arrClients[index];
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.m_nPort);
    inet_pton(AF_INET, m_options.m_strHost.c_str(), &addr.sin_addr);
    // The client counts as in flight before anything can fail, so the decrement in Fail balances
    // every path.
    ++m_nInFlight;
    c.m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.m_nFd < 0) {
        Fail(c, std::string("socket: ") + std::strerror(errno));
        return;
    }
    const int one = 1;
    setsockopt(c.m_nFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (int err = BindPeer(c.m_nFd, m_options, index); err != 0) {
        Fail(c, std::string("bind: ") + std::strerror(err));
        return;
    }
    // EINPROGRESS is the usual result of a nonblocking connect. The outcome arrives as writability
    // and is read from SO_ERROR in OnEvent.
    if (connect(c.m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        Fail(c, std::string("connect: ") + std::strerror(errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = index;
    epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, c.m_nFd, &ev);
    c.m_eState = State::Connecting;
}

// Both handles are reset, so a later Close from Stop on a failed or dropped client does nothing.
void CClientDriver::Close(Client& c) {
    if (c.m_pSsl) SSL_free(c.m_pSsl);
    c.m_pSsl = nullptr;
    if (c.m_nFd >= 0) close(c.m_nFd);
    c.m_nFd = -1;
}

ssize_t CClientDriver::Receive(Client& c, void* buffer, size_t length) {
    if (!c.m_pSsl) return recv(c.m_nFd, buffer, length, MSG_DONTWAIT);
    ERR_clear_error();
    // SSL_read takes an int, so the length is capped at 1 GiB.
    const int n = SSL_read(c.m_pSsl, buffer, static_cast<int>(std::min<size_t>(length, 1 << 30)));
    if (n > 0) return n;
    const int reason = SSL_get_error(c.m_pSsl, n);
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    // A syscall error with errno 0, and any other TLS failure, is reported as EPROTO. This keeps
    // callers from seeing -1 with a misleading errno.
    if (reason != SSL_ERROR_SYSCALL || errno == 0) errno = EPROTO;
    return -1;
}

void CClientDriver::Watch(uint32_t index, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = index;
    // MOD replaces the whole event mask. Without EPOLLET, the watch stays level-triggered.
    epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, m_arrClients[index].m_nFd, &ev);
}

void CClientDriver::SendRequest(uint32_t index) {
    Client& c = m_arrClients[index];
    const std::string& req = m_arrRequests[c.m_nMount];
    // A fresh connection takes a request this short whole, in one record.
    const ssize_t sent = c.m_pSsl ? SSL_write(c.m_pSsl, req.data(), static_cast<int>(req.size()))
                                  : send(c.m_nFd, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A short or failed write is a failed login; there is no retry.
    if (sent != static_cast<ssize_t>(req.size())) {
        ERR_clear_error();
        Fail(c, std::string("request: ") + std::strerror(errno));
        return;
    }
    // From here only readability wakes the client, so a writable socket no longer produces events.
    Watch(index, EPOLLIN);
    c.m_eState = State::WaitReply;
}

void CClientDriver::Handshake(uint32_t index) {
    Client& c = m_arrClients[index];
    ERR_clear_error();
    const int rc = SSL_do_handshake(c.m_pSsl);
    if (rc == 1) {
        SendRequest(index);
        return;
    }
    const int reason = SSL_get_error(c.m_pSsl, rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        // While the client stays in Handshake, OnEvent re-enters here on each readiness, watching
        // whichever direction OpenSSL asked for.
        Watch(index, reason == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return;
    }
    char text[256] = "closed during the handshake";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    Fail(c, std::string("TLS: ") + text);
}

// Fail is used only during login, because it frees an in-flight slot. Only the first reason is
// kept for the report.
void CClientDriver::Fail(Client& c, const std::string& why) {
    if (m_strFirstRefusal.empty()) m_strFirstRefusal = why;
    Close(c);
    c.m_eState = State::Failed;
    --m_nInFlight;
    m_nLoginFailed.fetch_add(1, std::memory_order_release);
}

// Drop is used for streaming clients, whose in-flight slot was already freed when their reply was
// accepted.
void CClientDriver::Drop(Client& c, const std::string& why) {
    if (m_strFirstDrop.empty()) m_strFirstDrop = why;
    Close(c);
    c.m_eState = State::Dropped;
    m_nDropped.fetch_add(1, std::memory_order_release);
}

void CClientDriver::CheckComplete(Client& c) {
    if (!m_bFinalKnown || c.m_bComplete) return;
    const uint64_t final = m_arrFinal[c.m_nMount];
    // A client completes when it has seen the last sequence. With a final count of 500, LastSeq
    // 499 gives 500 ≥ 500. A mountpoint whose final count is 0 never completes, and m_bComplete
    // keeps each client from being counted twice.
    if (final == 0 || c.m_checker.Frames() == 0 || c.m_checker.LastSeq() + 1 < final) return;
    c.m_bComplete = true;
    m_nComplete.fetch_add(1, std::memory_order_release);
}

void CClientDriver::OnEvent(uint32_t index, uint32_t events, uint64_t now) {
    Client& c = m_arrClients[index];
    switch (c.m_eState) {
    case State::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.m_nFd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            // A hang-up or error without an error code is reported as ECONNRESET.
            Fail(c, std::string("connect: ") + std::strerror(err != 0 ? err : ECONNRESET));
            return;
        }
        if (m_pTls) {
            c.m_pSsl = SSL_new(m_pTls);
            if (!c.m_pSsl || SSL_set_fd(c.m_pSsl, c.m_nFd) != 1) {
                Fail(c, "SSL_new failed");
                return;
            }
            SSL_set_connect_state(c.m_pSsl);
            c.m_eState = State::Handshake;
            Handshake(index);
            return;
        }
        SendRequest(index);
        return;
    }
    case State::Handshake:
        Handshake(index);
        return;
    case State::WaitReply: {
        char* buf = reinterpret_cast<char*>(Buffer(index));
        // Each read appends after the bytes already held and never goes past kReplyBytes.
        const ssize_t n = Receive(c, buf + c.m_nReplyLen, kReplyBytes - c.m_nReplyLen);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            Fail(c, c.m_nReplyLen ? ReplyFirstLine(buf, c.m_nReplyLen)
                                  : std::string(n == 0 ? "closed without a reply" : std::strerror(errno)));
            return;
        }
        c.m_nReplyLen = static_cast<uint16_t>(c.m_nReplyLen + n);
        size_t body = 0;
        switch (ParseReply(buf, c.m_nReplyLen, c.m_nReplyLen == kReplyBytes, &body)) {
        case ReplyState::Incomplete:
            return;
        case ReplyState::Refused:
            Fail(c, ReplyFirstLine(buf, c.m_nReplyLen));
            return;
        case ReplyState::Accepted:
            break;
        }
        // Freeing the in-flight slot here lets Run start the next login on its next pass.
        c.m_eState = State::Streaming;
        c.m_nReplyNs = now;
        m_nLastReplyNs = std::max(m_nLastReplyNs, now);
        --m_nInFlight;
        m_nLoginOk.fetch_add(1, std::memory_order_release);
        // Stream bytes that came with the reply: move them out of the buffer the checker uses.
        const size_t rest = c.m_nReplyLen - body;
        std::memcpy(m_arrScratch.data(), buf + body, rest);
        // Resetting the length hands the buffer to the checker for reassembly.
        c.m_nReplyLen = 0;
        if (rest > 0) {
            c.m_checker.Feed(m_arrScratch.data(), rest, now, m_env);
            CheckComplete(c);
        }
        // TLS may hold more of the stream already, which no readiness would announce.
        if (c.m_pSsl) ReadStream(c, now);
        return;
    }
    case State::Streaming:
        ReadStream(c, now);
        return;
    case State::Idle:
    case State::Failed:
    case State::Dropped:
        return;
    }
}

// For plain sockets, the loop body runs once. A read of 0 bytes means the caster closed, and the
// client is dropped.
void CClientDriver::ReadStream(Client& c, uint64_t now) {
    // Plain sockets: one read per readiness (level-triggered). TLS: until it wants more input,
    // since decrypted bytes it keeps would not wake the loop.
    do {
        const ssize_t n = Receive(c, m_arrScratch.data(), m_arrScratch.size());
        if (n > 0) {
            c.m_checker.Feed(m_arrScratch.data(), static_cast<size_t>(n), now, m_env);
            CheckComplete(c);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        Drop(c, n == 0 ? "closed by the caster" : std::string("receive: ") + std::strerror(errno));
        return;
    } while (c.m_pSsl);
}

void CClientDriver::Run() {
    epoll_event events[kMaxEvents];
    const uint64_t start = MonotonicNs();
    const uint64_t loginDeadline = start + static_cast<uint64_t>(m_options.m_dLoginTimeout * 1e9);
    const uint32_t total = Total();
    // In a storm, every client may be connecting at once. Otherwise, with a limit of 200, at most
    // 200 clients are between Connect and an accepted or failed reply.
    const uint32_t parallel = m_options.m_bStorm ? total : m_options.m_nLoginParallel;
    m_nFirstConnectNs = MonotonicNs();
    bool loginsOver = false;
    while (!m_bQuit.load(std::memory_order_acquire)) {
        while (m_nNextLogin < total && m_nInFlight < parallel)
            Connect(m_nNextLogin++);

        // The 20 ms timeout makes the quit flag, the final counts and the login deadline get
        // checked even when no events come.
        const int n = epoll_wait(m_nEpoll, events, kMaxEvents, 20);
        m_env.m_nWindowStartNs = m_nWindowStartNs.load(std::memory_order_relaxed);
        m_env.m_nWindowEndNs = m_nWindowEndNs.load(std::memory_order_relaxed);
        for (int k = 0; k < n; ++k) {
            // One clock read per receive: the latency of a frame ends when its last byte is read.
            OnEvent(events[k].data.u32, events[k].events, MonotonicNs());
        }
        // Optional pause so that one wake-up serves many clients; received data then waits in
        // the socket buffers, which the latency figures include.
        if (m_options.m_nClientPollUs > 0 && n < kMaxEvents) usleep(m_options.m_nClientPollUs);

        if (!m_bFinalKnown && m_bFinalSet.load(std::memory_order_acquire)) {
            for (size_t m = 0; m < m_arrFinal.size(); ++m)
                m_arrFinal[m] = m_sources.FinalCount(static_cast<uint32_t>(m));
            m_bFinalKnown = true;
            // Clients already streaming are checked again, because they may get no further data to
            // trigger the check.
            for (Client& c : m_arrClients)
                if (c.m_eState == State::Streaming) CheckComplete(c);
        }
        if (!loginsOver && MonotonicNs() >= loginDeadline) {
            // Logins still without a reply count as failed; none are started any more.
            loginsOver = true;
            for (Client& c : m_arrClients) {
                if (c.m_eState == State::Connecting || c.m_eState == State::Handshake ||
                    c.m_eState == State::WaitReply)
                    Fail(c, "no reply in time");
                // Clients that never started were never in flight. They are marked failed
                // directly, bypassing Fail and its decrement.
                if (c.m_eState == State::Idle) {
                    c.m_eState = State::Failed;
                    m_nLoginFailed.fetch_add(1, std::memory_order_release);
                }
            }
            // Setting this to the total stops the top-up loop from calling Connect again.
            m_nNextLogin = total;
        }
    }
}

} // namespace corvane::load
