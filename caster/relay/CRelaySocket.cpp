/*
 * Implements CRelaySocket with POSIX sockets and OpenSSL. ResolveRelayHost yields port-less
 * addresses, and Connect opens a fresh socket for each one, reapplying the time-out and
 * non-blocking options that were stored earlier. WaitConnected and StartTls then finish the
 * connection, and SendAll, SendOnce and Receive move bytes either raw or through the SSL object.
 * Every wait goes through _Wait, which polls the socket together with the wake descriptor against
 * a steady-clock deadline. TLS reads use OpenSSL's socket BIO, while writes use a custom BIO
 * method whose write is send with MSG_NOSIGNAL.
 */
#include "CRelaySocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The write side of a relay's TLS: send(2) without SIGPIPE (OpenSSL's socket BIO writes with
// write(2)). The descriptor is the BIO's number.
int SendNoSignal(BIO* bio, const char* data, int length) {
    // Stale retry flags are cleared first, so that only this call's EAGAIN marks a retry; that
    // flag is what makes SSL_write report SSL_ERROR_WANT_WRITE instead of a failure.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(BIO_get_fd(bio, nullptr), data, std::size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return n < 0 ? -1 : int(n);
}

BIO_METHOD* SendMethod() {
    // Built once, on the first call, by a function-local static. Ctrl, create and destroy are
    // borrowed from the socket BIO so that BIO_set_fd and BIO_get_fd work as they do for a socket
    // BIO. The result is null if BIO_meth_new fails, and StartTls checks for that.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "send without signal");
        if (m) {
            const BIO_METHOD* socket = BIO_s_socket();
            BIO_meth_set_write(m, SendNoSignal);
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)); // the descriptor, flush
            BIO_meth_set_create(m, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        }
        return m;
    }();
    return method;
}

} // namespace

bool ResolveRelayHost(const std::string& host, std::vector<sockaddr_storage>* pAddrs) {
    pAddrs->clear();
    std::string name = host;
    // "[::1]" becomes "::1"; the size check leaves "[]" unchanged.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    // A null service leaves the port in each result at 0, and Connect fills it in later.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) return false;
    for (const addrinfo* p = pResult; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            if (reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr == INADDR_NONE) continue;
        } else if (p->ai_family != AF_INET6) {
            continue;
        }
        sockaddr_storage addr{};
        // The copy is capped at the storage size in case ai_addrlen is larger.
        memcpy(&addr, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof(addr)));
        pAddrs->push_back(addr);
    }
    ::freeaddrinfo(pResult);
    // The result is false when every entry was skipped, even if the resolver itself succeeded.
    return !pAddrs->empty();
}

bool CRelaySocket::Create() {
    Close();
    // Always IPv4; Connect replaces this socket with one of the target address's family.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return m_fd >= 0;
}

bool CRelaySocket::SetTimeouts(int nMs) {
    // The value is stored even if setsockopt fails, and Connect reapplies it to each new socket.
    // For example, 2500 ms gives tv_sec 2 and tv_usec 500000.
    m_nTimeoutMs = nMs;
    timeval tv{};
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = (nMs % 1000) * 1000;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool CRelaySocket::SetNonBlocking() {
    // The flag is set before fcntl, so Connect also reapplies it to later sockets.
    m_bNonBlocking = true;
    int nFlags = ::fcntl(m_fd, F_GETFL, 0);
    return nFlags >= 0 && ::fcntl(m_fd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

void CRelaySocket::Close() {
    if (m_pSsl) {
        if (!m_bHandshaking) {
            // The close notice, if the socket takes it now.
            ERR_clear_error();
            SSL_shutdown(m_pSsl);
        }
        // Leaves the thread's error queue empty so that later OpenSSL calls are not misread.
        ERR_clear_error();
        SSL_free(m_pSsl);
        m_pSsl = nullptr;
        m_bHandshaking = false;
    }
    if (m_fd >= 0) ::close(m_fd);
    // Resetting the descriptor to -1 makes a repeated Close, or the destructor after Close, do
    // nothing.
    m_fd = -1;
}

CRelaySocket::ConnectResult CRelaySocket::StartTls(ssl_ctx_st* ctx, const std::string& host, int nWaitMs,
                                                   int nWakeFd, std::string* error) {
    using Clock = std::chrono::steady_clock;
    // A negative wait counts as 0, which allows one poll that does not block.
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs < 0 ? 0 : nWaitMs);
    // A call after CONNECT_WOKEN or CONNECT_TIMEOUT finds m_pSsl already set and resumes the
    // handshake without rebuilding anything.
    if (!m_pSsl) {
        ERR_clear_error();
        m_pSsl = NewTlsClient(ctx, host);
        // Separate read and write BIOs share one descriptor; BIO_NOCLOSE leaves closing it to
        // Close alone.
        BIO* in = m_pSsl ? BIO_new_socket(m_fd, BIO_NOCLOSE) : nullptr;
        BIO* out = in && SendMethod() ? BIO_new(SendMethod()) : nullptr;
        if (out) BIO_set_fd(out, m_fd, BIO_NOCLOSE);
        if (!m_pSsl || !in || !out) {
            BIO_free(in);
            BIO_free(out);
            *error = "cannot set up TLS: " + TakeTlsError();
            return CONNECT_FAILED;
        }
        // From here the SSL object owns both BIOs, and SSL_free releases them.
        SSL_set_bio(m_pSsl, in, out);
        m_bHandshaking = true;
    }
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(m_pSsl);
        if (rc == 1) {
            m_bHandshaking = false;
            return CONNECT_OK;
        }
        const int reason = SSL_get_error(m_pSsl, rc);
        // Errors other than WANT_READ or WANT_WRITE are final; a failed certificate check adds the
        // verifier's reason to the message.
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(m_pSsl);
            *error = TakeTlsError();
            if (verify != X509_V_OK) *error += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            if (error->empty()) *error = "the connection ended during the handshake";
            return CONNECT_FAILED;
        }
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The wait direction follows what OpenSSL asked for, bounded by the time left until the
        // single deadline.
        const WaitResult waited =
            _Wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, int(std::max<long long>(nLeft, 0)), nWakeFd);
        if (waited != WAIT_READY) {
            if (waited == WAIT_ERROR) *error = "poll failed";
            return ConnectResultOf(waited);
        }
    }
}

// What a wait that did not find the socket ready means for a connect or a handshake.
CRelaySocket::ConnectResult CRelaySocket::ConnectResultOf(WaitResult waited) {
    return waited == WAIT_TIMEOUT ? CONNECT_TIMEOUT : waited == WAIT_WOKEN ? CONNECT_WOKEN : CONNECT_FAILED;
}

CRelaySocket::WaitResult CRelaySocket::_Wait(short nEvents, int nWaitMs, int nWakeFd) {
    using Clock = std::chrono::steady_clock;
    // The deadline is computed once, so EINTR restarts do not lengthen the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs < 0 ? 0 : nWaitMs);
    for (;;) {
        pollfd fds[2] = {{m_fd, nEvents, 0}, {nWakeFd, POLLIN, 0}}; // a negative fd is ignored
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (nLeft < 0) nLeft = 0;
        int rc = ::poll(fds, 2, static_cast<int>(nLeft));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WAIT_ERROR;
        }
        // The wake descriptor is checked first: when both are ready, a stop request wins over
        // data.
        if (fds[1].revents & POLLIN) return WAIT_WOKEN;
        if (fds[0].revents != 0) return WAIT_READY; // errors and hang-ups are read by the caller
        // A timed-out poll returns here; any other result with no events of interest polls again.
        if (rc == 0) return WAIT_TIMEOUT;
    }
}

CRelaySocket::ConnectResult CRelaySocket::Connect(const sockaddr_storage& addr, int nPort, int nWaitMs,
                                                  int nWakeFd) {
    // Ports outside 1 to 65535 fail before any socket is touched.
    if (nPort <= 0 || nPort > 65535) return CONNECT_FAILED;
    sockaddr_storage sa = addr;
    socklen_t nLen = 0;
    if (sa.ss_family == AF_INET) {
        // The port goes into a local copy, so the caller's address is left unchanged.
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(nPort));
        nLen = sizeof(sockaddr_in);
    } else if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(nPort));
        nLen = sizeof(sockaddr_in6);
    } else {
        return CONNECT_FAILED;
    }
    // A socket takes one connect attempt, and its family is the address's: every attempt gets a
    // fresh one with the options set so far.
    Close();
    m_fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_fd < 0) return CONNECT_FAILED;
    if (m_nTimeoutMs >= 0 && !SetTimeouts(m_nTimeoutMs)) return CONNECT_FAILED;
    if (m_bNonBlocking && !SetNonBlocking()) return CONNECT_FAILED;
    int rc;
    do {
        rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), nLen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return CONNECT_OK;
    // A non-blocking connect reports EINPROGRESS (or EAGAIN), and its outcome is read once the
    // socket becomes writable.
    if (errno != EINPROGRESS && errno != EAGAIN) return CONNECT_FAILED;
    return WaitConnected(nWaitMs, nWakeFd);
}

CRelaySocket::ConnectResult CRelaySocket::WaitConnected(int nWaitMs, int nWakeFd) {
    if (const WaitResult waited = _Wait(POLLOUT, nWaitMs, nWakeFd); waited != WAIT_READY)
        return ConnectResultOf(waited);
    int nError = 0;
    socklen_t nLen = sizeof nError;
    // SO_ERROR holds the connect's own result: a refusal, for example, gives CONNECT_FAILED, which
    // lets the worker try its next address.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0) return CONNECT_FAILED;
    return CONNECT_OK;
}

CRelaySocket::WaitResult CRelaySocket::WaitReadable(int nWaitMs, int nWakeFd) {
    // Bytes TLS has read from the socket already would never make it readable again.
    if (m_pSsl && SSL_has_pending(m_pSsl)) return WAIT_READY;
    return _Wait(POLLIN, nWaitMs, nWakeFd);
}

bool CRelaySocket::SendAll(std::string_view data, int nWaitMs, int nWakeFd) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole buffer. A false result can follow a partial send, and the
    // caller cannot tell how much was sent.
    const auto deadline = Clock::now() + std::chrono::milliseconds(nWaitMs < 0 ? 0 : nWaitMs);
    while (!data.empty()) {
        ssize_t n = SendOnce(data);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A send that must wait polls for room only while time is left; a wake or a time-out gives
        // up.
        if (nLeft <= 0 || _Wait(POLLOUT, static_cast<int>(nLeft), nWakeFd) != WAIT_READY) return false;
    }
    return true;
}

ssize_t CRelaySocket::SendOnce(std::string_view data) {
    // MSG_DONTWAIT keeps even a blocking socket from blocking, and MSG_NOSIGNAL suppresses
    // SIGPIPE.
    if (!m_pSsl) return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (data.empty()) return 0;
    ERR_clear_error();
    // The length is capped at INT_MAX because SSL_write takes an int.
    int n = SSL_write(m_pSsl, data.data(), int(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) return n;
    const int reason = SSL_get_error(m_pSsl, n);
    ERR_clear_error();
    // A write that has to wait must be repeated with the same bytes (SendAll does).
    errno = reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
    return -1;
}

ssize_t CRelaySocket::Receive(char* pBuffer, std::size_t nSize) {
    if (m_pSsl) {
        ERR_clear_error();
        int n = SSL_read(m_pSsl, pBuffer, int(std::min<std::size_t>(nSize, INT_MAX)));
        // errno is saved at once, because SSL_get_error and ERR_clear_error may overwrite it.
        const int sysErr = errno;
        if (n > 0) return n;
        const int reason = SSL_get_error(m_pSsl, n);
        ERR_clear_error();
        switch (reason) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN; // a record not yet whole, or a ticket and no data
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            // An errno of 0 here means the connection ended without a TLS close notice, and it is
            // reported as ECONNRESET.
            errno = sysErr != 0 ? sysErr : ECONNRESET;
            return -1;
        default:
            errno = EPROTO;
            return -1;
        }
    }
    ssize_t n;
    do {
        // On a plain socket, recv's own result is returned: 0 for the remote's close, or -1 with
        // errno.
        n = ::recv(m_fd, pBuffer, nSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}
