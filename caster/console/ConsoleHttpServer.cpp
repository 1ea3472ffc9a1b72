#include "ConsoleHttpServer.h"

#include "caster/base/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace {

// The connection the calling worker serves; set for the duration of process_and_close_socket.
thread_local CConsoleHttpServer* t_pServer = nullptr;
thread_local int t_nFd = -1;

// Waits until fd is ready for events or the deadline passes; false on time-out or error.
bool WaitReady(int fd, short events, uint64_t deadline) {
    for (;;) {
        const uint64_t now = TickNow();
        if (now >= deadline) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::min<uint64_t>(deadline - now, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool AddressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

// One connection's byte stream with deadlines for a whole request and a whole response. It lives
// as long as the connection, so bytes of a following request read ahead are kept.
class CDeadlineStream : public httplib::Stream {
public:
    explicit CDeadlineStream(int fd) : m_fd(fd) {}

    // A new request begins: its bytes must all arrive before readDeadline.
    void BeginRequest(uint64_t readDeadline) {
        m_tReadDeadline = readDeadline;
        m_tWriteDeadline = 0;
    }
    bool Buffered() const { return m_nBegin < m_nEnd; }

    bool is_readable() const override { return Buffered() || WaitReady(m_fd, POLLIN, m_tReadDeadline); }
    bool is_writable() const override { return WaitReady(m_fd, POLLOUT, _WriteDeadline()); }

    ssize_t read(char* ptr, size_t size) override {
        // The socket is not switched to non-blocking mode, so each call says it must not wait:
        // only the deadline decides how long a read or write may take.
        while (!Buffered()) {
            if (!WaitReady(m_fd, POLLIN, m_tReadDeadline)) return -1;
            const ssize_t n = ::recv(m_fd, m_buf, sizeof(m_buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return n;
            m_nBegin = 0;
            m_nEnd = size_t(n);
        }
        const size_t n = std::min(size, m_nEnd - m_nBegin);
        memcpy(ptr, m_buf + m_nBegin, n);
        m_nBegin += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!WaitReady(m_fd, POLLOUT, _WriteDeadline())) return -1;
            const ssize_t n = ::send(m_fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(m_fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(m_fd, false, ip, port); }
    socket_t socket() const override { return m_fd; }

private:
    // The response's deadline starts with its first write.
    uint64_t _WriteDeadline() const {
        if (m_tWriteDeadline == 0) m_tWriteDeadline = TickNow() + CConsoleHttpServer::RESPONSE_MS;
        return m_tWriteDeadline;
    }

    int m_fd;
    uint64_t m_tReadDeadline = 0;
    mutable uint64_t m_tWriteDeadline = 0;
    char m_buf[4096];
    size_t m_nBegin = 0;
    size_t m_nEnd = 0;
};

// A pool with one worker per connection allowed. enqueue (the accepting thread) waits while
// every worker has a connection, after asking the server to make room.
class CConnectionPool : public httplib::TaskQueue {
public:
    CConnectionPool(CConsoleHttpServer& server, size_t size) : m_server(server), m_nSize(size) {
        for (size_t i = 0; i < size; ++i)
            m_arrThreads.emplace_back([this] { _Work(); });
    }
    ~CConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> g(m_lock);
        // While stopping, the job is still queued: it closes its socket at once.
        while (m_nTaken >= m_nSize && !m_server.Stopping()) {
            g.unlock();
            m_server.MakeRoom();
            g.lock();
            m_wake.wait_for(g, std::chrono::milliseconds(100),
                            [this] { return m_nTaken < m_nSize || m_server.Stopping(); });
        }
        ++m_nTaken;
        m_jobs.push_back(std::move(fn));
        m_wake.notify_all();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_bQuit) return;
            m_bQuit = true;
            m_wake.notify_all();
        }
        for (std::thread& t : m_arrThreads)
            t.join();
    }

private:
    void _Work() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_wake.wait(g, [this] { return m_bQuit || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            std::function<void()> fn = std::move(m_jobs.front());
            m_jobs.pop_front();
            g.unlock();
            fn();
            fn = nullptr;
            g.lock();
            --m_nTaken;
            m_wake.notify_all();
        }
    }

    CConsoleHttpServer& m_server;
    const size_t m_nSize;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // m_lock
    size_t m_nTaken = 0;                      // m_lock: connections queued or being served
    bool m_bQuit = false;                     // m_lock
    std::vector<std::thread> m_arrThreads;
};

} // namespace

CConsoleHttpServer::CConsoleHttpServer(size_t maxConnections) {
    new_task_queue = [this, maxConnections] { return new CConnectionPool(*this, maxConnections); };
}

void CConsoleHttpServer::MarkServed() {
    if (t_pServer) t_pServer->_SetPhase(t_nFd, Phase::SERVED);
}

CConsoleHttpServer::Phase CConsoleHttpServer::_SetPhase(int fd, Phase phase) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mapSlots.find(fd);
    if (it == m_mapSlots.end()) return phase;
    const Phase was = it->second.m_phase;
    it->second.m_phase = phase;
    it->second.m_tSince = TickNow();
    return was;
}

int CConsoleHttpServer::Serve(const std::string& address, int port) {
    int bound = 0;
    if (port == 0) {
        bound = bind_to_any_port(address);
    } else if (bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) return 0;
    m_nBoundPort.store(bound);
    m_bServeEnded.store(false);
    m_hServeThread = std::thread([this] {
        listen_after_bind();
        m_bServeEnded.store(true);
    });
    return bound;
}

void CConsoleHttpServer::EndServing() {
    if (!m_hServeThread.joinable()) return;
    Shutdown();
    // httplib's stop() does nothing while the serving thread has not yet begun listening, and
    // that thread would then serve for ever: a stop signal soon after the start (a busy machine
    // schedules the thread late) must wait for it to begin, or to have ended already.
    while (!is_running() && !m_bServeEnded.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop();
    m_hServeThread.join();
    m_nBoundPort.store(0);
}

void CConsoleHttpServer::Shutdown() {
    m_bStopping.store(true);
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [fd, slot] : m_mapSlots)
        if (slot.m_phase == Phase::WAITING) ::shutdown(fd, SHUT_RDWR);
}

bool CConsoleHttpServer::MakeRoom() {
    std::lock_guard<std::mutex> g(m_lock);
    int victim = -1;
    uint64_t oldest = 0;
    for (auto& [fd, slot] : m_mapSlots) {
        if (slot.m_bCut) return false; // room is on its way
        if (slot.m_phase != Phase::WAITING) continue;
        if (victim < 0 || slot.m_tSince < oldest) {
            victim = fd;
            oldest = slot.m_tSince;
        }
    }
    if (victim < 0) return false;
    m_mapSlots[victim].m_bCut = true;
    ::shutdown(victim, SHUT_RDWR);
    return true;
}

size_t CConsoleHttpServer::Connections() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mapSlots.size();
}

bool CConsoleHttpServer::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mapSlots[sock] = Slot{Phase::WAITING, TickNow(), false};
    }
    t_pServer = this;
    t_nFd = sock;
    CDeadlineStream stream(sock);
    bool ok = false;
    for (size_t left = KEEP_ALIVE_REQUESTS; left > 0 && !Stopping(); --left) {
        // The first byte of the next request, then the whole of it.
        if (!stream.Buffered() && !WaitReady(sock, POLLIN, TickNow() + IDLE_MS)) break;
        if (Stopping()) break;
        stream.BeginRequest(TickNow() + REQUEST_MS);
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        // A request answered before any handler ran (refused, redirected, unknown) may have left
        // its body unread, which would be taken for the next request: the connection ends.
        const bool served = _SetPhase(sock, Phase::WAITING) == Phase::SERVED;
        if (!ok || closed || !served) break;
    }
    t_pServer = nullptr;
    t_nFd = -1;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mapSlots.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}
