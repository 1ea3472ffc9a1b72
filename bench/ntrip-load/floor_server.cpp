// ntrip-floor: the floor that the caster is measured against. A minimal NTRIP 1.0 fan-out
// server on one thread and one epoll set: it takes "SOURCE <password> /<mount>" uploads and
// "GET /<mount>" clients, answers both "ICY 200 OK\r\n" without checking any credentials, and
// sends every block a source delivers to each client of its mountpoint with one send per client.
// A client that cannot take a block at once keeps the rest in an 8192-byte buffer, allocated on
// first need and flushed when the socket is writable; blocks that do not fit are dropped whole,
// the caster's skip rule.
//
//   ntrip-floor --port P   listens on 127.0.0.1:P until SIGTERM or SIGINT
//
// Everything runs on the main thread. Requests are bounded (4 KiB up to the blank line), names
// are taken up to the first space, and anything else is answered by closing the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kClientBufferBytes = 8192;
constexpr size_t kMaxRequestBytes = 4096;
constexpr char kOk[] = "ICY 200 OK\r\n";

enum class Role { New, Source, Client };

struct Mount;

struct Conn {
    int m_fd = -1;
    Role m_eRole = Role::New;
    std::string m_strRequest;  // until the blank line
    Mount* m_pMount = nullptr; // source or client of this mountpoint
    size_t m_nIndex = 0;       // position in the mountpoint's client list
    std::unique_ptr<char[]> m_pPending;
    size_t m_nPendOff = 0;
    size_t m_nPendLen = 0;
    bool m_bDead = false;
    bool m_bClosed = false; // freed after the current batch of events
};

struct Mount {
    Conn* m_pSource = nullptr;
    std::vector<Conn*> m_arrClients;
};

class CFloor {
public:
    int Run(uint16_t port);

private:
    void Accept();
    void Readable(Conn* c);
    void Writable(Conn* c);
    void Request(Conn* c);
    void Deliver(Conn* r, const char* data, size_t n);
    void Close(Conn* c);
    void Watch(Conn* c, bool out);

    int m_ep = -1;
    int m_listen = -1;
    std::unordered_map<std::string, Mount> m_mounts;
    std::vector<Conn*> m_arrClosed;
};

void CFloor::Watch(Conn* c, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(m_ep, EPOLL_CTL_MOD, c->m_fd, &ev);
}

void CFloor::Close(Conn* c) {
    if (c->m_bClosed) return;
    if (Mount* m = c->m_pMount) {
        if (c->m_eRole == Role::Client) {
            Conn* last = m->m_arrClients.back();
            m->m_arrClients[c->m_nIndex] = last;
            last->m_nIndex = c->m_nIndex;
            m->m_arrClients.pop_back();
        } else if (m->m_pSource == c) {
            m->m_pSource = nullptr;
        }
    }
    epoll_ctl(m_ep, EPOLL_CTL_DEL, c->m_fd, nullptr);
    close(c->m_fd);
    c->m_bClosed = true;
    m_arrClosed.push_back(c);
}

void CFloor::Accept() {
    for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Conn;
        c->m_fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

void CFloor::Deliver(Conn* r, const char* data, size_t n) {
    if (r->m_nPendLen == 0) {
        const ssize_t s = send(r->m_fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s == static_cast<ssize_t>(n)) return;
        if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            r->m_bDead = true;
            return;
        }
        const size_t sent = s > 0 ? static_cast<size_t>(s) : 0;
        if (!r->m_pPending) r->m_pPending.reset(new char[kClientBufferBytes]);
        std::memcpy(r->m_pPending.get(), data + sent, n - sent);
        r->m_nPendOff = 0;
        r->m_nPendLen = n - sent;
        Watch(r, true);
        return;
    }
    if (r->m_nPendLen + n > kClientBufferBytes) return; // no room: the block is dropped whole
    if (r->m_nPendOff + r->m_nPendLen + n > kClientBufferBytes) {
        std::memmove(r->m_pPending.get(), r->m_pPending.get() + r->m_nPendOff, r->m_nPendLen);
        r->m_nPendOff = 0;
    }
    std::memcpy(r->m_pPending.get() + r->m_nPendOff + r->m_nPendLen, data, n);
    r->m_nPendLen += n;
}

void CFloor::Writable(Conn* c) {
    while (c->m_nPendLen > 0) {
        const ssize_t s =
            send(c->m_fd, c->m_pPending.get() + c->m_nPendOff, c->m_nPendLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (s < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) c->m_bDead = true;
            return;
        }
        c->m_nPendOff += static_cast<size_t>(s);
        c->m_nPendLen -= static_cast<size_t>(s);
    }
    c->m_nPendOff = 0;
    Watch(c, false);
}

// "SOURCE <password> /<mount>" or "GET /<mount> HTTP/1.x": the mount runs to the next space.
void CFloor::Request(Conn* c) {
    const std::string_view req(c->m_strRequest);
    const std::string_view line = req.substr(0, req.find('\r'));
    bool source = false;
    size_t slash = std::string_view::npos;
    if (line.starts_with("SOURCE ")) {
        source = true;
        slash = line.find(" /", 7);
        if (slash != std::string_view::npos) ++slash;
    } else if (line.starts_with("GET /")) {
        slash = 4;
    }
    if (slash == std::string_view::npos) {
        c->m_bDead = true;
        return;
    }
    const std::string_view rest = line.substr(slash + 1);
    const std::string name(rest.substr(0, rest.find(' ')));
    if (name.empty()) {
        c->m_bDead = true;
        return;
    }
    Mount& m = m_mounts[name];
    if (source ? m.m_pSource != nullptr : m.m_pSource == nullptr) {
        c->m_bDead = true;
        return;
    }
    if (send(c->m_fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof kOk - 1)) {
        c->m_bDead = true;
        return;
    }
    c->m_pMount = &m;
    c->m_strRequest = std::string();
    if (source) {
        c->m_eRole = Role::Source;
        m.m_pSource = c;
    } else {
        c->m_eRole = Role::Client;
        c->m_nIndex = m.m_arrClients.size();
        m.m_arrClients.push_back(c);
    }
}

void CFloor::Readable(Conn* c) {
    char buf[8192];
    const ssize_t n = recv(c->m_fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        c->m_bDead = true;
        return;
    }
    switch (c->m_eRole) {
    case Role::Source: {
        std::vector<Conn*>& clients = c->m_pMount->m_arrClients;
        for (Conn* r : clients)
            Deliver(r, buf, static_cast<size_t>(n));
        for (size_t i = 0; i < clients.size();) {
            if (clients[i]->m_bDead)
                Close(clients[i]); // the last one moves to i
            else
                ++i;
        }
        return;
    }
    case Role::Client:
        return; // uploads of clients are dropped
    case Role::New:
        c->m_strRequest.append(buf, static_cast<size_t>(n));
        if (c->m_strRequest.size() > kMaxRequestBytes) {
            c->m_bDead = true;
            return;
        }
        // Stream bytes that came with a source's request are not forwarded: the load tool sends
        // nothing before the reply.
        if (c->m_strRequest.find("\r\n\r\n") != std::string::npos) Request(c);
        return;
    }
}

int CFloor::Run(uint16_t port) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    m_ep = epoll_create1(EPOLL_CLOEXEC);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (m_listen >= 0) setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (sfd < 0 || m_ep < 0 || m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, SOMAXCONN) != 0) {
        std::perror("ntrip-floor: set-up");
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &m_listen;
    epoll_ctl(m_ep, EPOLL_CTL_ADD, m_listen, &ev);
    ev.data.ptr = const_cast<int*>(&sfd);
    epoll_ctl(m_ep, EPOLL_CTL_ADD, sfd, &ev);

    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(m_ep, events, 256, -1);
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

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fputs("usage: ntrip-floor --port P   (listens on 127.0.0.1:P until SIGTERM)\n", stderr);
        return 2;
    }
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || port < 1024 || port > 65535) {
        std::fputs("ntrip-floor: --port takes 1024..65535\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    CFloor floor;
    return floor.Run(static_cast<uint16_t>(port));
}
