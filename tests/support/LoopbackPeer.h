// Loopback helpers shared by the tests that talk to a running engine or program: a wait for a
// condition with a generous bound, and a blocking TCP peer on 127.0.0.1.
#ifndef CORVANE_TESTS_SUPPORT_LOOPBACKPEER_H
#define CORVANE_TESTS_SUPPORT_LOOPBACKPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvanetest {

inline bool WaitUntil(const std::function<bool()>& pred, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A blocking loopback TCP peer. rcvbuf > 0 shrinks its receive buffer before connecting.
class CPeer {
public:
    explicit CPeer(int port, int rcvbuf = 0) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_nLocalPort = ntohs(a.sin_port);
    }
    ~CPeer() { Close(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int LocalPort() const { return m_nLocalPort; }
    // The caster's label of this connection: "%s(%d)" of its address and port.
    std::string Label() const { return "127.0.0.1(" + std::to_string(m_nLocalPort) + ")"; }
    bool Send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
    // Reads until n bytes arrived, the peer closed or the time ran out.
    std::string Read(size_t n, int ms = 20000) {
        std::string out;
        ReadInto(
            out, [&] { return out.size() >= n; }, ms, n);
        return out;
    }
    // Reads until the text contains pattern (or close / time-out); returns everything read.
    std::string ReadUntil(const std::string& pattern, int ms = 20000) {
        std::string out;
        ReadInto(
            out, [&] { return out.find(pattern) != std::string::npos; }, ms, 1);
        return out;
    }
    // Reads everything until the peer closes (or the time runs out).
    std::string ReadAll(int ms = 20000) {
        std::string out;
        ReadInto(
            out, [] { return false; }, ms, 65536);
        return out;
    }
    // True when the peer closes (EOF or reset) within ms; data arriving meanwhile is dropped.
    bool WaitClosed(int ms = 20000) {
        std::string sink;
        ReadInto(
            sink, [] { return false; }, ms, 65536);
        return m_bClosed;
    }
    // The peer closed during a read.
    bool Closed() const { return m_bClosed; }
    // Closes with a reset instead of a FIN.
    void Reset() {
        linger lg{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        Close();
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    void ReadInto(std::string& out, const std::function<bool()>& done, int ms, size_t chunk) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return;
            char buf[65536];
            ssize_t r = recv(m_fd, buf, std::min(sizeof(buf), std::max<size_t>(chunk, 1)), 0);
            if (r <= 0) {
                m_bClosed = true;
                return;
            }
            out.append(buf, size_t(r));
        }
    }

    int m_fd = -1;
    int m_nLocalPort = 0;
    bool m_bClosed = false;
};

} // namespace corvanetest

#endif
