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

bool ResolveRelayHost(const std::string& host, in_addr* pAddr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &pResult) != 0 || pResult == nullptr) return false;
    in_addr addr = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr)->sin_addr;
    ::freeaddrinfo(pResult);
    if (addr.s_addr == INADDR_NONE) return false;
    *pAddr = addr;
    return true;
}

bool CRelaySocket::Create() {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return m_fd >= 0;
}

bool CRelaySocket::SetTimeouts(int nMs) {
    timeval tv{};
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = (nMs % 1000) * 1000;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool CRelaySocket::SetNonBlocking() {
    int nFlags = ::fcntl(m_fd, F_GETFL, 0);
    return nFlags >= 0 && ::fcntl(m_fd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

void CRelaySocket::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

CRelaySocket::WaitResult CRelaySocket::_Wait(short nEvents, int nWaitMs, int nWakeFd) {
    using Clock = std::chrono::steady_clock;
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
        if (fds[1].revents & POLLIN) return WAIT_WOKEN;
        if (fds[0].revents != 0) return WAIT_READY; // errors and hang-ups are read by the caller
        if (rc == 0) return WAIT_TIMEOUT;
    }
}

CRelaySocket::ConnectResult CRelaySocket::Connect(const in_addr& addr, int nPort, int nWaitMs, int nWakeFd) {
    if (nPort <= 0 || nPort > 65535) return CONNECT_FAILED;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(nPort));
    sa.sin_addr = addr;
    int rc;
    do {
        rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return CONNECT_OK;
    if (errno != EINPROGRESS && errno != EAGAIN) return CONNECT_FAILED;
    return WaitConnected(nWaitMs, nWakeFd);
}

CRelaySocket::ConnectResult CRelaySocket::WaitConnected(int nWaitMs, int nWakeFd) {
    switch (_Wait(POLLOUT, nWaitMs, nWakeFd)) {
    case WAIT_TIMEOUT:
        return CONNECT_TIMEOUT;
    case WAIT_WOKEN:
        return CONNECT_WOKEN;
    case WAIT_ERROR:
        return CONNECT_FAILED;
    case WAIT_READY:
        break;
    }
    int nError = 0;
    socklen_t nLen = sizeof nError;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0) return CONNECT_FAILED;
    return CONNECT_OK;
}

CRelaySocket::WaitResult CRelaySocket::WaitReadable(int nWaitMs, int nWakeFd) {
    return _Wait(POLLIN, nWaitMs, nWakeFd);
}

bool CRelaySocket::SendAll(std::string_view data, int nWaitMs, int nWakeFd) {
    using Clock = std::chrono::steady_clock;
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
        if (nLeft <= 0 || _Wait(POLLOUT, static_cast<int>(nLeft), nWakeFd) != WAIT_READY) return false;
    }
    return true;
}

ssize_t CRelaySocket::SendOnce(std::string_view data) {
    return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t CRelaySocket::Receive(char* pBuffer, std::size_t nSize) {
    ssize_t n;
    do {
        n = ::recv(m_fd, pBuffer, nSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}
