#include "FanoutServers.h"

#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void AnnouncePort(int port) {
    std::printf("%d\n", port);
    std::fflush(stdout);
}

} // namespace

int RunEngineServer(int workers) {
    // Blocked before any thread starts, so that every engine thread inherits the mask and the
    // signals wait for sigwait below.
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    char tmpl[] = "/tmp/corvane-fanout-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    // One account: key BENCHKEY, 100000 clients, 10 mountpoints.
    std::ofstream(dir + "/lic.dat") << "00001 bench BENCHKEY x 0 100000 10 bench\r\n";
    int rc = 0;
    {
        // The caster's own service and engine, as the program wires them (without a window).
        CNtripService service;
        service.SetHomeDir(dir);
        service.SetWorkDir(dir);
        CCasterServer server;
        service.Attach(server, nullptr);
        server.m_nPort = 0;
        server.m_strBindAddress = "127.0.0.1";
        server.m_nWorkerCount = workers;
        if (server.Start()) {
            AnnouncePort(server.BoundPort());
            int sig = 0;
            sigwait(&set, &sig);
            server.Stop();
        } else {
            std::fprintf(stderr, "bench_fanout: the engine did not start\n");
            rc = 1;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}

namespace {

constexpr size_t kPendingMax = 8192;

enum Role { ROLE_NEW, ROLE_SOURCE, ROLE_RECEIVER };

struct Conn {
    int m_fd = -1;
    Role m_role = ROLE_NEW;
    std::string m_strFirst;             // the first line, until '\n'
    size_t m_nIndex = 0;                // position in the receiver list
    std::unique_ptr<char[]> m_pPending; // bytes a receiver could not take at once
    size_t m_nPendOff = 0;
    size_t m_nPendLen = 0;
    bool m_bDead = false;
    bool m_bClosed = false; // freed after the current batch of events
};

class CBaseline {
public:
    int Run();

private:
    void Accept();
    void Readable(Conn* c);
    void Writable(Conn* c);
    void Deliver(Conn* r, const char* data, size_t n);
    void Close(Conn* c);
    void Watch(Conn* c, bool out);

    int m_ep = -1;
    int m_listen = -1;
    Conn* m_pSource = nullptr;
    std::vector<Conn*> m_arrReceivers;
    std::vector<Conn*> m_arrClosed;
};

void CBaseline::Watch(Conn* c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(m_ep, EPOLL_CTL_MOD, c->m_fd, &ev);
}

void CBaseline::Close(Conn* c) {
    if (c->m_role == ROLE_RECEIVER) {
        Conn* last = m_arrReceivers.back();
        m_arrReceivers[c->m_nIndex] = last;
        last->m_nIndex = c->m_nIndex;
        m_arrReceivers.pop_back();
    }
    if (c == m_pSource) m_pSource = nullptr;
    epoll_ctl(m_ep, EPOLL_CTL_DEL, c->m_fd, nullptr);
    close(c->m_fd);
    c->m_bClosed = true;
    m_arrClosed.push_back(c);
}

void CBaseline::Accept() {
    for (;;) {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // As the engine does with its accepted sockets: every block leaves at once.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto* c = new Conn;
        c->m_fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

void CBaseline::Deliver(Conn* r, const char* data, size_t n) {
    if (r->m_nPendLen == 0) {
        ssize_t s = send(r->m_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s == ssize_t(n)) return;
        if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            r->m_bDead = true;
            return;
        }
        size_t sent = s > 0 ? size_t(s) : 0;
        if (!r->m_pPending) r->m_pPending.reset(new char[kPendingMax]);
        std::memcpy(r->m_pPending.get(), data + sent, n - sent);
        r->m_nPendOff = 0;
        r->m_nPendLen = n - sent;
        Watch(r, true);
        return;
    }
    if (r->m_nPendOff + r->m_nPendLen + n > kPendingMax) {
        std::memmove(r->m_pPending.get(), r->m_pPending.get() + r->m_nPendOff, r->m_nPendLen);
        r->m_nPendOff = 0;
    }
    if (r->m_nPendLen + n > kPendingMax) return; // no room: the block is dropped whole
    std::memcpy(r->m_pPending.get() + r->m_nPendOff + r->m_nPendLen, data, n);
    r->m_nPendLen += n;
}

void CBaseline::Writable(Conn* c) {
    while (c->m_nPendLen > 0) {
        ssize_t s =
            send(c->m_fd, c->m_pPending.get() + c->m_nPendOff, c->m_nPendLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) c->m_bDead = true;
            return;
        }
        c->m_nPendOff += size_t(s);
        c->m_nPendLen -= size_t(s);
    }
    c->m_nPendOff = 0;
    Watch(c, false);
}

void CBaseline::Readable(Conn* c) {
    char buf[8192];
    ssize_t n = recv(c->m_fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        c->m_bDead = true;
        return;
    }
    if (c->m_role == ROLE_SOURCE) {
        for (Conn* r : m_arrReceivers)
            Deliver(r, buf, size_t(n));
        for (size_t i = 0; i < m_arrReceivers.size();) {
            if (m_arrReceivers[i]->m_bDead)
                Close(m_arrReceivers[i]); // the last one moves to i
            else
                ++i;
        }
        return;
    }
    if (c->m_role == ROLE_RECEIVER) return; // receivers send nothing after their request
    c->m_strFirst.append(buf, size_t(n));
    if (c->m_strFirst.find("\r\n\r\n") == std::string::npos) return;
    const bool source = c->m_strFirst == kBenchSourceRequest;
    const bool receiver = c->m_strFirst == kBenchClientRequest;
    if ((!source && !receiver) || (source && m_pSource) || (receiver && !m_pSource)) {
        c->m_bDead = true;
        return;
    }
    send(c->m_fd, kBenchOk, std::strlen(kBenchOk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (source) {
        c->m_role = ROLE_SOURCE;
        m_pSource = c;
    } else {
        c->m_role = ROLE_RECEIVER;
        c->m_nIndex = m_arrReceivers.size();
        m_arrReceivers.push_back(c);
    }
}

int CBaseline::Run() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    m_ep = epoll_create1(EPOLL_CLOEXEC);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (sfd < 0 || m_ep < 0 || m_listen < 0 ||
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listen, SOMAXCONN) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("bench_fanout: baseline set-up");
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &m_listen;
    epoll_ctl(m_ep, EPOLL_CTL_ADD, m_listen, &ev);
    ev.data.ptr = &sfd;
    epoll_ctl(m_ep, EPOLL_CTL_ADD, sfd, &ev);
    AnnouncePort(ntohs(a.sin_port));

    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(m_ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == &sfd) return 0;
            if (events[i].data.ptr == &m_listen) {
                Accept();
                continue;
            }
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c->m_bClosed) continue;
            if (events[i].events & EPOLLOUT) Writable(c);
            if (!c->m_bDead && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) Readable(c);
            if (c->m_bDead) Close(c);
        }
        for (Conn* c : m_arrClosed)
            delete c;
        m_arrClosed.clear();
    }
}

} // namespace

int RunBaselineServer() {
    CBaseline server;
    return server.Run();
}
