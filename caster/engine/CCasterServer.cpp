// Lifecycle, completion workers, accepts, receives, error handling, admissions and lookups of
// the engine. Sends, their completions and the fan-out are in CasterSend.cpp, removal and
// release in CasterRemoval.cpp, the supervision thread in CasterSupervision.cpp.
#include "CCasterServer.h"

#include "caster/base/AsciiCase.h"
#include "caster/base/Clock.h"
#include "caster/base/LogText.h"
#include "caster/metrics/Metrics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

constexpr int kPendingAccepts = 10;

// Connections younger than this do not count against the per-address cap: many honest rovers
// share one address (mobile networks), and after a restart or a cell handover they all reconnect
// at once; their requests follow within moments. Connections that sit without a request longer
// than this are what the cap is for.
constexpr uint64_t PENDING_GRACE_MS = 1000;

// Descriptors kept back from accepted connections for everything else the process opens:
// relay connections (an edge relay holds two: its socket and its wake-up), the log connection,
// account, relay and statistics files, the port's own. An eighth of the limit, at least 64 and
// at most 512: at a limit of 20,000 that admits 19,488 connections (19,000 rovers and their
// few hundred sources) and leaves room for some 250 edge relays.
int DescriptorReserve(int limit) {
    return std::clamp(limit / 8, 64, 512);
}

// Linux errors mapped to the cases of the error handler.
constexpr int ERR_WAIT_TIMEOUT = 258;
constexpr int ERR_NETNAME_DELETED = 64;
constexpr int ERR_CONNECTION_ABORTED = 1236;

int MapError(int err) {
    switch (err) {
    case ETIMEDOUT:
        return ERR_WAIT_TIMEOUT;
    case ECONNRESET:
    case EPIPE:
        return ERR_NETNAME_DELETED;
    case ECONNABORTED:
        return ERR_CONNECTION_ABORTED;
    default:
        return err;
    }
}

std::string VFormat(const char* format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (size_t(n) < sizeof(small)) return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, ap);
    out.resize(size_t(n));
    return out;
}

thread_local bool t_bQuiet = false;

} // namespace

void CCasterServer::SetThreadQuiet(bool quiet) {
    t_bQuiet = quiet;
}

uint64_t CCasterServer::TickNow() {
    // The engine's tick is read for every completion and every send, and serves time-outs and
    // ages of a second and more: the coarse monotonic clock (one timer tick of resolution, a
    // few milliseconds) costs a fraction of the precise one. Its values are compared only with
    // each other, never with the precise clock's.
    return TickOf(CLOCK_MONOTONIC_COARSE);
}

CCasterServer::CCasterServer(IEngineWindow* window, MlogHandle* log) {
    m_pWindow.store(window);
    // Without the window's handle the engine logs into one of its own that writes nothing.
    m_ownLog.socket = -1;
    m_ownLog.level = -1;
    pthread_mutex_init(&m_ownLog.lock, nullptr);
    SetLog(log);
    // Last: the thread may use every member at once.
    m_hSupervision = std::thread(&CCasterServer::_SupervisionThread, this);
}

CCasterServer::~CCasterServer() {
    m_bExitFlag.store(true, std::memory_order_release);
    Stop();
    WakeSupervision();
    // The thread ends after its current pass, which tells the service it is the last one.
    bool done;
    {
        std::unique_lock<std::mutex> g(m_superviseLock);
        done = m_superviseWake.wait_for(g, std::chrono::milliseconds(30000),
                                        [this] { return m_bSuperviseDone; });
    }
    if (done)
        m_hSupervision.join();
    else
        m_hSupervision.detach(); // a pass stuck past the bound: do not hang the exit
    Stop();                      // a restart that was under way when the first Stop ran
    pthread_mutex_destroy(&m_ownLog.lock);
}

void CCasterServer::SetLog(MlogHandle* log) {
    m_pLog = log ? log : &m_ownLog;
}

void CCasterServer::Log(int code, const char* format, ...) {
    if (t_bQuiet) return;
    va_list ap;
    va_start(ap, format);
    // Arguments may carry bytes from the network: no control byte reaches a log line.
    std::string text = DotControlBytesKeepLineFeeds(VFormat(format, ap));
    va_end(ap);
    _LogText(code, text);
}

void CCasterServer::_LogText(int code, const std::string& text) {
    mlog(m_pLog, 5, code, "%s", text.c_str());
    if (m_fnLogHook) m_fnLogHook(code, text);
}

void CCasterServer::NotifyDetail(_PER_SOCKET_CONTEXT* ctx) {
    IEngineWindow* w = Window();
    if (w && w->SelectedConnection() == ctx) w->OnDetailRefresh();
}

void CCasterServer::ServerMessage(const char* format, ...) {
    if (t_bQuiet) return;
    va_list ap;
    va_start(ap, format);
    // The console shows what the log files get.
    std::string text = DotControlBytesKeepLineFeeds(VFormat(format, ap));
    va_end(ap);
    IEngineWindow* w = Window();
    if (w && w->LogConsoleOn()) w->OnLogLine(text);
    _LogText(888, text);
}

bool CCasterServer::Start() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_bRunning.load()) return true;
    ICasterEvents* events = m_pEvents.load();
    if (events) events->OnStarting();

    m_bStopEvent.store(false);
    rlimit rl{};
    int limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                    ? int(std::min<rlim_t>(rl.rlim_cur, 1 << 24))
                    : 1 << 24;
    int reserve = DescriptorReserve(limit);
    m_nConnectionCap.store(std::max(limit - reserve, 1));
    ServerMessage("Descriptor limit %d: at most %d connections, %d descriptors kept in reserve.", limit,
                  m_nConnectionCap.load(), reserve);
    IoBackend backend = m_forcedBackend.value_or(m_backend);
    std::string why;
    if (backend != IoBackend::Epoll && m_nTlsPort > 0) {
        // The io_uring backend does not drive TLS: the TLS listener's connections need epoll.
        backend = IoBackend::Epoll;
        why = "io_uring not used: the TLS listener ([TLS] PORT) needs the epoll backend";
    }
    {
        std::string reason;
        m_pPort = CIoPort::Create(backend, &reason);
        if (why.empty()) why = reason;
    }
    if (m_pPort) ServerMessage("Engine backend: %s (%s).", m_pPort->Name(), why.c_str());
    if (!m_pPort) {
        ServerMessage("Failed to CreateIoCompletionPort: %d!\n", errno);
        ServerMessage("Failed to init IOCP!\n");
        return false;
    }
    m_pPortRaw.store(m_pPort.get());
    // One worker per processor: workers do not wait on sockets (the port's readiness work is
    // non-blocking), so more workers than processors only contend for the port's locks and
    // wake each other up.
    m_nWorkers = m_nWorkerCount > 0 ? m_nWorkerCount : int(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < m_nWorkers; ++i)
        m_hWorkers.emplace_back(&CCasterServer::_WorkThread, this, i + 1);
    ServerMessage("\nIOCP Initialed\n.");

    if (!_InitListen(m_pListenContext, m_nPort, &m_nBoundPort)) {
        ServerMessage("Failed to Init Listen Socket!\n");
        _Teardown();
        return false;
    }
    ServerMessage("Listen Socket Initialed.");
    _InitTlsListen();
    ServerMessage("Ready....\n");
    m_bRunning.store(true);
    if (events) events->OnStarted();
    return true;
}

bool CCasterServer::_InitTlsListen() {
    if (m_nTlsPort <= 0) return false;
    std::string error;
    m_pTlsContext = NewTlsServerContext(m_strTlsCert, m_strTlsKey, &error);
    if (!m_pTlsContext) {
        ServerMessage("TLS listener off: %s", error.c_str());
        return false;
    }
    if (!_InitListen(m_pTlsListenContext, m_nTlsPort, &m_nBoundTlsPort)) {
        ServerMessage("TLS listener off: port %d cannot be opened.", m_nTlsPort);
        // The workers run already (and the plain listener's completions may be queued): the
        // context and the TLS context stay until the teardown releases them with the rest.
        if (_PER_SOCKET_CONTEXT* listen = m_pTlsListenContext.load()) _CloseSocket(listen, false);
        m_nBoundTlsPort.store(0);
        return false;
    }
    ServerMessage("TLS listener on port %d.", m_nBoundTlsPort.load());
    return true;
}

bool CCasterServer::_InitListen(std::atomic<_PER_SOCKET_CONTEXT*>& where, int port, std::atomic<int>* bound) {
    _PER_SOCKET_CONTEXT* listenCtx = _NewContext();
    where.store(listenCtx);
    // The wildcard address listens on "::" with IPv4 mapped onto it, so both families share one
    // socket, its accepts and its caps; a specific IPv4 address, or IPv6 switched off, keeps the
    // IPv4 listener.
    in_addr bind4{};
    in6_addr bind6{};
    bool v6 = false;
    if (inet_pton(AF_INET6, m_strBindAddress.c_str(), &bind6) == 1) {
        v6 = true;
    } else if (inet_pton(AF_INET, m_strBindAddress.c_str(), &bind4) != 1 || bind4.s_addr == htonl(INADDR_ANY)) {
        bind4.s_addr = htonl(INADDR_ANY);
        v6 = m_bIpv6.load();
        bind6 = in6addr_any;
    }
    int fd = v6 ? socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    if (v6 && fd < 0) {
        ServerMessage("IPv6 is not available (%d): listening on IPv4 only.", errno);
        v6 = false;
    }
    if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ServerMessage("Failed to init Socket : %d.\n", errno);
        return false;
    }
    if (v6) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    // A restart must be able to bind again while old connections linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Corrections are small writes that must leave at once: without this a block waits for the
    // delayed acknowledgement of the previous one whenever a client falls behind for a moment.
    // Accepted sockets inherit the option from the listening socket, which saves a call per login.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int rc = m_pPort->Associate(fd, listenCtx, true, &listenCtx->m_hIo);
    if (rc != 0) {
        ServerMessage("绑定 Listen Socket至完成端口失败！错误代码: %d/n", rc);
        close(fd);
        return false;
    }
    listenCtx->m_Socket.store(fd);
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(port));
        a6->sin6_addr = bind6;
        addrLen = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(port));
        a4->sin_addr = bind4;
        addrLen = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        ServerMessage("Failed to bind().\n");
        return false;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        ServerMessage("Failed to Listen().\n");
        return false;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound->store(PeerPort(reinterpret_cast<sockaddr*>(&addr)));
    for (int i = 0; i < kPendingAccepts; ++i) {
        auto* io = new _PER_IO_CONTEXT;
        io->m_hIo = listenCtx->m_hIo;
        listenCtx->m_arrIoContexts.push_back(io);
        if (!PostAccept(io)) {
            listenCtx->m_arrIoContexts.pop_back();
            delete io;
            return false;
        }
    }
    return true;
}

// Ends the workers and releases every context, the listening socket and the port. Runs with
// m_lifeLock held, on the thread calling Start or Stop.
void CCasterServer::_Teardown() {
    m_bStopEvent.store(true);
    for (size_t i = 0; i < m_hWorkers.size(); ++i)
        m_pPort->PostCompletion(nullptr, nullptr, 0);
    for (std::thread& t : m_hWorkers)
        t.join();
    m_hWorkers.clear();

    RemoveAllMounts();
    _RemoveAllConnections();
    // The workers are gone: completions still queued point into contexts about to be freed.
    m_pPort->DiscardCompletions();
    {
        std::unique_lock<std::shared_mutex> g(m_garbageLock);
        RecycleGarbage(0);
    }
    _ReleaseListen(m_pListenContext);
    _ReleaseListen(m_pTlsListenContext);
    m_pPortRaw.store(nullptr);
    m_pPort.reset(); // frees what TLS state sockets still held
    m_pTlsContext.reset();
    m_nBoundPort.store(0);
    m_nBoundTlsPort.store(0);
}

void CCasterServer::_ReleaseListen(std::atomic<_PER_SOCKET_CONTEXT*>& where) {
    _PER_SOCKET_CONTEXT* listen = where.load();
    if (!listen) return;
    _CloseSocket(listen, false);
    m_pPort->DiscardCompletions(); // the cancelled accepts
    where.store(nullptr);
    Log(777, "Listen socket was closed!");
    _FreeContext(listen); // frees the accept contexts
}

void CCasterServer::Stop() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    ICasterEvents* events = m_pEvents.load();
    if (events) events->OnStopping();
    _PER_SOCKET_CONTEXT* listen = m_pListenContext.load();
    if (!listen || listen->m_Socket.load() == INVALID_SOCKET) return;
    _Teardown();
    ServerMessage("Stop Listen\n");
    m_bRunning.store(false);
    if (events) events->OnStopped();
}

_PER_SOCKET_CONTEXT* CCasterServer::_NewContext() {
    auto* ctx = new _PER_SOCKET_CONTEXT;
    ctx->m_nId = m_nNextId.fetch_add(1);
    m_nLiveContexts.fetch_add(1);
    return ctx;
}

void CCasterServer::_FreeContext(_PER_SOCKET_CONTEXT* ctx) {
    delete ctx;
    m_nLiveContexts.fetch_sub(1);
}

void CCasterServer::_CloseSocket(_PER_SOCKET_CONTEXT* ctx, bool abortive) {
    int fd = ctx->m_Socket.exchange(INVALID_SOCKET);
    if (fd == INVALID_SOCKET) return;
    if (ctx->m_bCountedFd) m_nOpenConnections.fetch_sub(1);
    CIoPort* port = m_pPortRaw.load();
    if (ctx->m_hIo.Valid() && port && port->CancelAndClose(ctx->m_hIo, abortive) == 0) return;
    if (abortive) {
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(fd);
}

bool CCasterServer::PostAccept(_PER_IO_CONTEXT* io) {
    io->m_OpType = ACCEPT_POSTED;
    // The accepted socket is created by the accept itself and arrives with its completion.
    io->m_Socket = INVALID_SOCKET;
    CIoPort* port = m_pPortRaw.load();
    int rc = port ? port->PostAccept(io->m_hIo, &io->m_Overlapped) : EBADF;
    if (rc != 0) {
        ServerMessage("Failed to post AcceptEx :%d", rc);
        return false;
    }
    return true;
}

void CCasterServer::DoAccept(_PER_SOCKET_CONTEXT* listener, _PER_IO_CONTEXT* io) {
    CIoPort* port = m_pPortRaw.load();
    int fd = io->m_Overlapped.m_nAcceptedFd;
    io->m_Overlapped.m_nAcceptedFd = -1;
    sockaddr_storage peer = io->m_Overlapped.m_peerAddr;
    UnmapPeerAddress(&peer);
    const bool tls = listener == m_pTlsListenContext.load();
    m_nOpenConnections.fetch_add(1);
    // A balancer's connections are counted against the client's address once its header is read.
    // A balancer's header would arrive before the TLS handshake, outside what the port decrypts:
    // on the TLS listener a balancer counts as the client itself.
    const bool proxied = !tls && _IsTrustedBalancer(peer);
    if (!_AdmitAccepted(peer, !proxied)) {
        // Refused before it costs a context: a reset, and the accept is posted again.
        m_nOpenConnections.fetch_sub(1);
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(fd);
        PostAccept(io);
        return;
    }
    _PER_SOCKET_CONTEXT* ctx = _NewContext();
    ctx->m_ClientAddr = peer;
    PeerAddressText(reinterpret_cast<const sockaddr*>(&peer), ctx->m_szPeerIp, sizeof(ctx->m_szPeerIp));
    ctx->m_nPeerPort = PeerPort(reinterpret_cast<const sockaddr*>(&peer));
    ICasterEvents* events = m_pEvents.load();
    ctx->m_bProxyHeader = proxied;
    ctx->m_bAddrCounted = !proxied;
    // A balancer's connection is announced with the client's address, once its header is read.
    ctx->m_bQuietLog = proxied || (events && events->QuietPeer(PeerKeyOf(peer)));
    if (!ctx->m_bQuietLog) ServerMessage("%s:%d connected.", ctx->m_szPeerIp, ctx->m_nPeerPort);
    ctx->m_Socket.store(fd);
    ctx->m_bCountedFd = true;
    // Counted for its address by _AdmitAccepted until it completes a request or leaves.
    ctx->m_bRequestPending.store(true);
    ctx->m_tConnect = int64_t(time(nullptr));
    // The receive context exists before the connection is published, so that whoever finds the
    // connection under the main lock also sees it (its completion may run on any worker, and
    // with a backend that hands the receive to the kernel nothing else orders the two).
    auto* recv = new _PER_IO_CONTEXT;
    recv->m_OpType = RECV_POSTED;
    recv->m_Socket = fd;
    recv->m_pOwner = ctx;
    ctx->m_pFirstRecvIo = recv;
    {
        std::unique_lock<std::shared_mutex> g(m_mainLock);
        ctx->m_tAccepted = TickNow();
        ctx->m_tLastActivity.store(ctx->m_tAccepted);
        m_mapConnections[ctx] = ctx;
    }
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        _QueuePendingLocked(ctx);
    }
    int rc = port->Associate(fd, ctx, false, &ctx->m_hIo);
    if (rc == 0 && tls) {
        SSL* ssl = SSL_new(m_pTlsContext.get());
        if (ssl) SSL_set_accept_state(ssl);
        rc = ssl ? port->AttachTls(ctx->m_hIo, ssl) : ENOMEM;
        if (rc != 0) {
            ServerMessage("%s:%d: no TLS state for the connection (%d).", ctx->m_szPeerIp, ctx->m_nPeerPort, rc);
            {
                std::unique_lock<std::shared_mutex> g(m_mainLock);
                _CloseSocket(ctx, true);
                m_mapConnections.erase(ctx);
            }
            _SettleRequest(ctx);
            _FreeContext(ctx);
            PostAccept(io);
            return;
        }
    }
    if (rc != 0) {
        ServerMessage("CreateIoCompletionPort(%x) err: %d", unsigned(fd), rc);
        {
            std::unique_lock<std::shared_mutex> g(m_mainLock);
            _CloseSocket(ctx, false);
            m_mapConnections.erase(ctx);
        }
        _SettleRequest(ctx);
        _FreeContext(ctx);
        // The supervision thread restarts the engine, which restores the pending accepts.
        m_bRestartFlag.store(true);
        return;
    }
    recv->m_hIo = ctx->m_hIo;
    ctx->PinBuffers(); // the receive's pin, dropped when its completion has been handled
    rc = recv->Resize(SMALL_RECV_LEN, 0)
             ? port->PostRecv(ctx->m_hIo, &recv->m_Overlapped, recv->m_szBuffer, recv->m_nBufferLen)
             : ENOMEM;
    if (rc != 0) {
        ServerMessage("Failed to post first WSARecv!(%d)", rc);
        {
            std::unique_lock<std::shared_mutex> g(m_mainLock);
            _CloseSocket(ctx, false);
            m_mapConnections.erase(ctx);
        }
        _SettleRequest(ctx);
        _FreeContext(ctx); // no operation was pending on it; frees the receive context too
    }
    // The accept is posted again in both cases, so the pool keeps its size.
    PostAccept(io);
}

namespace {

// Intrusive doubly linked queue through the link members Prev/Next of _PER_SOCKET_CONTEXT.
template <_PER_SOCKET_CONTEXT* _PER_SOCKET_CONTEXT::*Prev, _PER_SOCKET_CONTEXT* _PER_SOCKET_CONTEXT::*Next>
void Append(_PER_SOCKET_CONTEXT*& head, _PER_SOCKET_CONTEXT*& tail, _PER_SOCKET_CONTEXT* ctx) {
    ctx->*Next = nullptr;
    ctx->*Prev = tail;
    if (tail)
        tail->*Next = ctx;
    else
        head = ctx;
    tail = ctx;
}

template <_PER_SOCKET_CONTEXT* _PER_SOCKET_CONTEXT::*Prev, _PER_SOCKET_CONTEXT* _PER_SOCKET_CONTEXT::*Next>
bool Unlink(_PER_SOCKET_CONTEXT*& head, _PER_SOCKET_CONTEXT*& tail, _PER_SOCKET_CONTEXT* ctx) {
    if (ctx->*Prev)
        (ctx->*Prev)->*Next = ctx->*Next;
    else if (head == ctx)
        head = ctx->*Next;
    else
        return false; // not queued
    if (ctx->*Next)
        (ctx->*Next)->*Prev = ctx->*Prev;
    else
        tail = ctx->*Prev;
    ctx->*Prev = ctx->*Next = nullptr;
    return true;
}

} // namespace

bool CCasterServer::_AdmitAddressLocked(const PeerKey& address) {
    PendingAddress& addr = m_mapPendingByAddr[address];
    const int cap = m_nPendingPerAddress.load();
    if (cap > 0 && addr.m_nCount >= cap) {
        // Oldest first: count those past the grace, up to the cap (at most cap steps).
        const uint64_t now = TickNow();
        int old = 0;
        for (const _PER_SOCKET_CONTEXT* c = addr.m_pHead; c && old < cap; c = c->m_pAddrNext) {
            if (now - c->m_tAccepted <= PENDING_GRACE_MS) break;
            ++old;
        }
        if (old >= cap) return false;
    }
    ++addr.m_nCount;
    return true;
}

bool CCasterServer::_AdmitAccepted(const sockaddr_storage& peer, bool perAddress) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
    bool overCap = false;
    if (perAddress) {
        std::lock_guard<std::mutex> g(m_addrLock);
        overCap = !_AdmitAddressLocked(PeerKeyOf(sa));
    }
    if (!overCap && m_nOpenConnections.load() <= m_nConnectionCap.load()) return true;
    // A limit is reached: only now is the address needed as text, for the limit's log line.
    char ip[PEER_TEXT_LEN] = "0.0.0.0";
    PeerAddressText(sa, ip, sizeof(ip));
    const int peerPort = PeerPort(sa);
    if (overCap) {
        _LimitLog("per-address limit of connections without a request reached", ip, peerPort);
        return false;
    }
    // At the connection cap: the connection that has waited longest for its request gives way,
    // so idle connections can hold descriptors only until newer ones arrive.
    // The queue's head is that connection; contexts are released only from the garbage list,
    // after a delay, so it stays valid after the lock is dropped (a removal that has already
    // begun makes ours a no-op).
    _PER_SOCKET_CONTEXT* oldest = nullptr;
    {
        std::lock_guard<std::mutex> g(m_addrLock);
        // A connection that has just completed its request leaves the queue right after its
        // flag: it is passed over, never closed.
        oldest = m_pPendingHead;
        while (oldest && !oldest->m_bRequestPending.load())
            oldest = oldest->m_pPendingNext;
        // Claimed here: the other workers' accepts take the next one. Two accepts that closed
        // the same connection would both be admitted for one descriptor given back, and the
        // descriptors would creep past the cap to the process limit.
        if (oldest)
            Unlink<&_PER_SOCKET_CONTEXT::m_pPendingPrev, &_PER_SOCKET_CONTEXT::m_pPendingNext>(m_pPendingHead,
                                                                                              m_pPendingTail, oldest);
    }
    if (oldest) {
        _LimitLog("connection limit reached; closed the oldest connection without a request to admit", ip,
                  peerPort);
        _RemoveContext(oldest);
        return true;
    }
    _LimitLog("connection limit reached; refused", ip, peerPort);
    if (!perAddress) return false;
    std::lock_guard<std::mutex> g(m_addrLock);
    auto it = m_mapPendingByAddr.find(PeerKeyOf(sa));
    if (it != m_mapPendingByAddr.end() && --it->second.m_nCount <= 0) m_mapPendingByAddr.erase(it);
    return false;
}

void CCasterServer::_SettleRequest(_PER_SOCKET_CONTEXT* ctx) {
    if (!ctx->m_bRequestPending.exchange(false)) return;
    std::lock_guard<std::mutex> g(m_addrLock);
    _UnqueuePendingLocked(ctx);
}


void CCasterServer::_QueuePendingLocked(_PER_SOCKET_CONTEXT* ctx) {
    // Settled already (a removal raced the accept, and gave back the address's count).
    if (!ctx->m_bRequestPending.load()) return;
    if (!ctx->m_pPendingPrev && m_pPendingHead != ctx)
        Append<&_PER_SOCKET_CONTEXT::m_pPendingPrev, &_PER_SOCKET_CONTEXT::m_pPendingNext>(m_pPendingHead,
                                                                                          m_pPendingTail, ctx);
    auto it = m_mapPendingByAddr.find(PeerKeyOf(ctx->m_ClientAddr));
    if (ctx->m_bAddrCounted && it != m_mapPendingByAddr.end())
        Append<&_PER_SOCKET_CONTEXT::m_pAddrPrev, &_PER_SOCKET_CONTEXT::m_pAddrNext>(it->second.m_pHead,
                                                                                    it->second.m_pTail, ctx);
}

void CCasterServer::_UnqueuePendingLocked(_PER_SOCKET_CONTEXT* ctx) {
    Unlink<&_PER_SOCKET_CONTEXT::m_pPendingPrev, &_PER_SOCKET_CONTEXT::m_pPendingNext>(m_pPendingHead,
                                                                                      m_pPendingTail, ctx);
    if (!ctx->m_bAddrCounted) return;
    ctx->m_bAddrCounted = false;
    auto it = m_mapPendingByAddr.find(PeerKeyOf(ctx->m_ClientAddr));
    if (it == m_mapPendingByAddr.end()) return;
    Unlink<&_PER_SOCKET_CONTEXT::m_pAddrPrev, &_PER_SOCKET_CONTEXT::m_pAddrNext>(it->second.m_pHead,
                                                                                it->second.m_pTail, ctx);
    if (--it->second.m_nCount <= 0) m_mapPendingByAddr.erase(it);
}

void CCasterServer::SetProxyFrom(std::vector<AddressPrefix> prefixes) {
    std::lock_guard<std::mutex> g(m_proxyLock);
    m_bProxyFrom.store(!prefixes.empty());
    m_arrProxyFrom = std::move(prefixes);
}

bool CCasterServer::_IsTrustedBalancer(const sockaddr_storage& peer) {
    if (!m_bProxyFrom.load()) return false;
    std::lock_guard<std::mutex> g(m_proxyLock);
    return AddressInPrefixes(reinterpret_cast<const sockaddr*>(&peer), m_arrProxyFrom);
}

CCasterServer::ProxyStep CCasterServer::_TakeProxyHeader(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                                                          uint32_t* total) {
    ProxyHeader header;
    switch (ParseProxyHeader(io->m_szBuffer, *total, &header)) {
    case ProxyParse::INCOMPLETE:
        if (*total < PROXY_HEADER_MAX) return PROXY_WAIT;
        [[fallthrough]];
    case ProxyParse::INVALID:
        ServerMessage("%s:%d: a connection from a trusted balancer without a valid PROXY header was closed.",
                      ctx->m_szPeerIp, ctx->m_nPeerPort);
        _RemoveContext(ctx);
        return PROXY_CLOSED;
    case ProxyParse::DONE:
        break;
    }
    ctx->m_bProxyHeader = false;
    // The client's address (IPv4 or IPv6) stands for the connection from now on; for a header
    // without a client (health checks) the balancer's address stays, uncounted by the
    // per-address cap.
    if (header.m_bHasSource) {
        sockaddr_storage source = header.m_source;
        UnmapPeerAddress(&source);
        const auto* sa = reinterpret_cast<const sockaddr*>(&source);
        bool admitted = false;
        {
            std::lock_guard<std::mutex> g(m_addrLock);
            admitted = _AdmitAddressLocked(PeerKeyOf(sa));
            if (admitted) {
                // The queues read the address under m_addrLock; the service reads it on this
                // worker, after.
                ctx->m_ClientAddr = source;
                ctx->m_bAddrCounted = true;
                _QueuePendingLocked(ctx);
            }
        }
        char ip[PEER_TEXT_LEN] = "0.0.0.0";
        PeerAddressText(sa, ip, sizeof(ip));
        if (!admitted) {
            _LimitLog("per-address limit of connections without a request reached", ip, PeerPort(sa));
            _RemoveContext(ctx);
            return PROXY_CLOSED;
        }
        {
            // The supervision thread's log lines read the text under the main lock.
            std::unique_lock<std::shared_mutex> g(m_mainLock);
            memcpy(ctx->m_szPeerIp, ip, sizeof(ip));
            ctx->m_nPeerPort = PeerPort(sa);
        }
    }
    ICasterEvents* events = m_pEvents.load();
    ctx->m_bQuietLog =
        events && events->QuietPeer(PeerKeyOf(ctx->m_ClientAddr));
    if (!ctx->m_bQuietLog) ServerMessage("%s:%d connected.", ctx->m_szPeerIp, ctx->m_nPeerPort);
    *total -= uint32_t(header.m_nLength);
    memmove(io->m_szBuffer, io->m_szBuffer + header.m_nLength, *total);
    return PROXY_READ;
}

void CCasterServer::_LimitLog(const char* what, const char* ip, int port) {
    int suppressed = 0;
    {
        std::lock_guard<std::mutex> g(m_limitLogLock);
        uint64_t now = TickNow();
        if (m_tLimitLog != 0 && now - m_tLimitLog < 1000) {
            ++m_nLimitSuppressed;
            return;
        }
        m_tLimitLog = now;
        suppressed = m_nLimitSuppressed;
        m_nLimitSuppressed = 0;
    }
    ServerMessage("Limit: %s (per address %d, connections %d of %d): %s:%d; %d more in the last second.",
                  what, m_nPendingPerAddress.load(), m_nOpenConnections.load(), m_nConnectionCap.load(), ip,
                  port, suppressed);
}

void CCasterServer::_TlsFailureLog(const char* ip, int port) {
    int suppressed = 0;
    {
        std::lock_guard<std::mutex> g(m_limitLogLock);
        uint64_t now = TickNow();
        if (m_tTlsFailureLog != 0 && now - m_tTlsFailureLog < 1000) {
            ++m_nTlsFailuresSuppressed;
            return;
        }
        m_tTlsFailureLog = now;
        suppressed = m_nTlsFailuresSuppressed;
        m_nTlsFailuresSuppressed = 0;
    }
    ServerMessage("TLS handshake failed (or no TLS), closed: %s:%d; %d more in the last second.", ip, port,
                  suppressed);
}

bool CCasterServer::PostRecv(_PER_IO_CONTEXT* io) {
    io->m_nCollected = 0;
    return _PostRecvAt(io, 0);
}

bool CCasterServer::_PostRecvAt(_PER_IO_CONTEXT* io, uint32_t offset) {
    _PER_SOCKET_CONTEXT* ctx = io->m_pOwner;
    // A removed connection has given its buffers back: nothing may be posted into them.
    if (ctx && !ctx->PinBuffers()) {
        ServerMessage("Failed to post first WSARecv!(%d)", EBADF);
        return false;
    }
    // A source's stream is read a full buffer at a time. The receive buffer is this thread's
    // alone here: no receive is outstanding on it, and the pin keeps it from release.
    if (ctx && offset == 0 && io->m_nBufferLen < uint32_t(MAX_BUFFER_LEN) && ctx->m_nKind.load() == KIND_SOURCE)
        io->Resize(MAX_BUFFER_LEN, 0);
    io->m_OpType = RECV_POSTED;
    CIoPort* port = m_pPortRaw.load();
    int rc = port && offset < io->m_nBufferLen ? port->PostRecv(io->m_hIo, &io->m_Overlapped, io->m_szBuffer + offset,
                                                                io->m_nBufferLen - offset)
                                               : EBADF;
    if (rc != 0) {
        if (ctx) ctx->UnpinBuffers();
        ServerMessage("Failed to post first WSARecv!(%d)", rc);
        return false;
    }
    return true;
}

// Until a connection has completed its first request, its receives are collected in the
// receive buffer while the handler finds the request incomplete (its header block has not
// ended) and the buffer is not full, so that a request arriving in several segments is
// classified whole. The deadline of the supervision thread bounds how long that may take.
void CCasterServer::OnReceive(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    IReceiveHandler* h = m_pHandler.load();
    if (!h) {
        // Nobody serves requests: close the connection.
        _RemoveContext(ctx);
        return;
    }
    if (ctx->m_bRequestPending.load() && ctx->m_nKind.load() == KIND_NONE) {
        uint32_t total = io->m_nCollected + io->m_nLastBytes;
        if (ctx->m_bProxyHeader) {
            ProxyStep step = _TakeProxyHeader(ctx, io, &total);
            if (step == PROXY_CLOSED) return;
            if (step == PROXY_WAIT || total == 0) {
                // The header's rest, or the request after it, is still to come.
                if (step == PROXY_WAIT && total >= io->m_nBufferLen && !io->Resize(MAX_BUFFER_LEN, total)) {
                    _RemoveContext(ctx);
                    return;
                }
                io->m_nCollected = total;
                _PostRecvAt(io, total);
                return;
            }
        } else if (LooksLikeProxyHeader(io->m_szBuffer, total)) {
            // Only a trusted balancer may say whose connection this is.
            ServerMessage("%s:%d sent a PROXY header but is not a trusted balancer ([NETWORK] PROXYFROM).",
                          ctx->m_szPeerIp, ctx->m_nPeerPort);
            ctx->m_bCloseAfterSend.store(1);
            TextResponse(ctx, "HTTP/1.1 400 Bad Request\r\n\r\n");
            _SettleRequest(ctx);
            return;
        }
        // A request that fills the small first buffer goes on in a full one.
        if (total < uint32_t(MAX_BUFFER_LEN) && h->RequestIncomplete(io->m_szBuffer, total) &&
            (total < io->m_nBufferLen || io->Resize(MAX_BUFFER_LEN, total))) {
            io->m_nCollected = total;
            // A failed post leaves the connection to the request deadline.
            _PostRecvAt(io, total);
            return;
        }
        io->m_nCollected = 0;
        io->m_nLastBytes = total;
    }
    h->OnReceive(*this, ctx, io);
    // A quiet refusal ends with the receive that made it.
    t_bQuiet = false;
    // A final reply completes the request as much as an admission does.
    if (ctx->m_bCloseAfterSend.load()) _SettleRequest(ctx);
}

// Runs on a completion worker. No exception leaves it: the handlers answer with results.
void CCasterServer::_WorkThread(int index) {
    ServerMessage("Thread Start，ID: %d.", index);
    // The crash handler is process-wide on this system; the program installs it at start-up.
    CIoPort* port = m_pPortRaw.load();
    while (!m_bStopEvent.load()) {
        IoCompletion c;
        port->GetCompletion(&c);
        if (!c.m_pKey) break;
        auto* ctx = static_cast<_PER_SOCKET_CONTEXT*>(c.m_pKey);
        _PER_IO_CONTEXT* io = _PER_IO_CONTEXT::FromOp(c.m_pOp);
        // Every receive and send of a connection was posted with a pin on its buffers; it is
        // dropped once the completion has been handled, whatever its outcome.
        const bool pinned =
            io && io->m_pOwner == ctx && (io->m_OpType == RECV_POSTED || io->m_OpType == SEND_POSTED);
        _HandleCompletion(ctx, io, c);
        if (pinned) ctx->UnpinBuffers();
    }
    Log(777, "Thread %d exited.", index);
}

void CCasterServer::_HandleCompletion(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const IoCompletion& c) {
    ctx->m_tLastActivity.store(TickNow());
    // Operations cancelled by the close of a removed connection: nothing left to do.
    if (c.m_nError == ECANCELED) return;
    if (c.m_nError == EPROTO && io && io->m_OpType == RECV_POSTED) {
        // The TLS handshake failed, or the peer speaks no TLS on the TLS port: closed at once, and
        // logged like the refusals at accept (a scan or a flood would flood the log).
        _TlsFailureLog(ctx->m_szPeerIp, ctx->m_nPeerPort);
        _RemoveContext(ctx);
        return;
    }
    if (c.m_nError != 0) {
        HandleIoError(ctx, MapError(c.m_nError));
        if (io && io->m_OpType == ACCEPT_POSTED && _IsListener(ctx)) {
            Log(333, "ACCEPT_POSTED reposted.");
            PostAccept(io);
        }
        return;
    }
    if (!io) return;
    if (c.m_nBytes == 0 && (io->m_OpType == SEND_POSTED || io->m_OpType == RECV_POSTED)) {
        // A send of 0 bytes is only ever the probe of a rover that made no progress.
        if (io->m_OpType == SEND_POSTED) metrics::CountStalledDrop();
        ServerMessage("%s:%d disconnected.", ctx->m_szPeerIp, ctx->m_nPeerPort);
        _RemoveContext(ctx);
        return;
    }
    switch (io->m_OpType) {
    case ACCEPT_POSTED:
        DoAccept(ctx, io);
        break;
    case SEND_POSTED:
        _SendCompleted(ctx, io, c.m_nBytes);
        break;
    case RECV_POSTED:
        io->m_nLastBytes = c.m_nBytes;
        io->m_nTotalBytes.fetch_add(c.m_nBytes, std::memory_order_relaxed);
        OnReceive(ctx, io);
        break;
    default:
        Log(777, "_WorkThread中的 pIoContext->m_OpType 参数异常");
        break;
    }
}

void CCasterServer::HandleIoError(_PER_SOCKET_CONTEXT* ctx, int code) {
    int lastError = errno;
    CIoPort* port = m_pPortRaw.load();
    bool listening = _IsListener(ctx);
    const char* ip = ctx->m_szPeerIp;
    int peerPort = ctx->m_nPeerPort;
    switch (code) {
    case ERR_WAIT_TIMEOUT: {
        int probe = port ? port->ProbeNow(ctx->m_hIo) : EBADF;
        if (ctx->m_Socket.load() == 0 || probe == 0) {
            ServerMessage("Client is Timeout()! %s:%d(%d)", ip, peerPort, lastError);
            return;
        }
        ServerMessage("Client is Timeout! %s:%d(%d)", ip, peerPort, lastError);
        if (!listening) _RemoveContext(ctx);
        return;
    }
    case ERR_NETNAME_DELETED:
    case ERR_CONNECTION_ABORTED:
        if (code == ERR_NETNAME_DELETED)
            ServerMessage("Client is Dead! %s:%d(%d)", ip, peerPort, lastError);
        else
            ServerMessage("Abort Client! %s:%d(%d)", ip, peerPort, lastError);
        if (!listening && ctx->m_Socket.load() != INVALID_SOCKET) {
            if (port) port->Shutdown(ctx->m_hIo);
            _RemoveContext(ctx);
        }
        return;
    default:
        ServerMessage("Unknown Erro[%d]  %s:%d(%d)", code, ip, peerPort, lastError);
        if (!listening) _RemoveContext(ctx);
        return;
    }
}

std::string CCasterServer::GetLocalIp() {
    char host[260] = {};
    std::lock_guard<std::mutex> g(m_localIpLock);
    if (gethostname(host, sizeof(host) - 1) != 0) return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    m_strLocalIp = text;
    return m_strLocalIp;
}

_PER_SOCKET_CONTEXT* CCasterServer::NewDetachedContext() {
    _PER_SOCKET_CONTEXT* ctx = _NewContext();
    ctx->m_bDetached = true;
    ctx->m_tConnect = int64_t(time(nullptr));
    ctx->m_tLastActivity.store(TickNow());
    return ctx;
}

void CCasterServer::FreeDetachedContext(_PER_SOCKET_CONTEXT* ctx) {
    _FreeContext(ctx);
}

bool CCasterServer::IsPublishedSource(const _PER_SOCKET_CONTEXT* ctx) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapMounts.find(ctx->m_strMount);
    return it != m_mapMounts.end() && it->second == ctx;
}

bool CCasterServer::IsWaitingConnection(const _PER_SOCKET_CONTEXT* ctx, uint64_t id) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapConnections.find(const_cast<_PER_SOCKET_CONTEXT*>(ctx));
    return it != m_mapConnections.end() && it->second->m_nId == id && it->second->m_nKind.load() == KIND_NONE;
}

_PER_SOCKET_CONTEXT* CCasterServer::FindSource(const std::string& mountKey) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapMounts.find(mountKey);
    return it == m_mapMounts.end() ? nullptr : it->second;
}

_PER_SOCKET_CONTEXT* CCasterServer::FindClient(const std::string& mountKey, const std::string& peer) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapMounts.find(mountKey);
    if (it == m_mapMounts.end() || !it->second) return nullptr;
    _PER_SOCKET_CONTEXT* source = it->second;
    std::shared_lock<std::shared_mutex> c(source->m_lock);
    for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
        std::string label = std::string(client->m_szPeerIp) + "(" + std::to_string(client->m_nPeerPort) + ")";
        if (EqualsNoCase(label, peer)) return client;
    }
    return nullptr;
}

void CCasterServer::ForEachSource(const SourceVisitor& fn) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    for (const auto& [key, source] : m_mapMounts) {
        if (!source) continue; // an entry whose source has left
        std::shared_lock<std::shared_mutex> c(source->m_lock);
        fn(key, *source, source->m_arrClients);
    }
}

size_t CCasterServer::ConnectionCount() {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    return m_mapConnections.size();
}

int CCasterServer::AdmitSource(const std::string& mountKey, _PER_SOCKET_CONTEXT* ctx, int* newCount) {
    std::unique_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapMounts.find(mountKey);
    bool taken = it != m_mapMounts.end() && it->second;
    int count = 0;
    ICasterEvents* events = m_pEvents.load();
    int r = events ? events->OnSourceAdmit(ctx, taken, &count) : 0;
    if (newCount) *newCount = count;
    if (taken) return -1;
    if (r != 0) return r;
    m_mapMounts[mountKey] = ctx;
    m_mapConnections.erase(ctx);
    ctx->m_nKind.store(KIND_SOURCE);
    _SettleRequest(ctx);
    return 0;
}

int CCasterServer::AttachClient(const std::string& mountKey, _PER_SOCKET_CONTEXT* client,
                                const std::function<std::string(const _PER_SOCKET_CONTEXT& source)>& reply,
                                int* count) {
    _PER_IO_CONTEXT* sendIo = SendIoOf(client);
    std::unique_lock<std::shared_mutex> main(m_mainLock);
    // A removal racing the login (the request deadline) has taken the client out of the
    // connection set: attached now, it would sit in a source's array after its release.
    if (!m_mapConnections.count(client)) return ATTACH_GONE;
    auto it = m_mapMounts.find(mountKey);
    _PER_SOCKET_CONTEXT* source = it == m_mapMounts.end() ? nullptr : it->second;
    if (!source) return ATTACH_NO_SOURCE;
    int n = 0;
    ICasterEvents* events = m_pEvents.load();
    int limit = events ? events->OnClientAdmit(client, &n) : 0;
    if (count) *count = n;
    if (limit != 0) return limit;
    // The reply is queued and the client joins the array under one hold of the source's lock:
    // the reply precedes the stream's first block in the client's buffer, and a peer that has
    // read the reply gets every block the source sends from then on (no fan-out can fall
    // between the two). The reply is written once the locks are released: a block sent in
    // between queues behind it.
    std::string text = reply(*source);
    SendResult sent = SendResult::Failed;
    {
        std::unique_lock<std::shared_mutex> c(source->m_lock);
        sent = _Send(client, sendIo, text.data(), static_cast<int>(text.size()), false, true);
        client->m_nKind.store(KIND_CLIENT);
        source->m_arrClients.push_back(client);
        if (client->m_bMovable) client->m_pFollowed = source;
    }
    m_mapConnections.erase(client);
    main.unlock();
    if (sent == SendResult::Sent) {
        if (CIoPort* port = m_pPortRaw.load()) port->FlushSends(sendIo->m_hIo);
        NotifyDetail(client);
    }
    _SettleRequest(client);
    return 0;
}

bool CCasterServer::MoveClient(_PER_SOCKET_CONTEXT* client, const std::string& toKey) {
    if (!client->m_bMovable) return false;
    std::unique_lock<std::shared_mutex> main(m_mainLock);
    auto it = m_mapMounts.find(toKey);
    if (it == m_mapMounts.end() || !it->second || it->second == client->m_pFollowed) return false;
    {
        std::shared_lock<std::shared_mutex> g(m_garbageLock);
        if (m_mapGarbage.count(client)) return false;
    }
    int32_t state = client->m_nMove.load(std::memory_order_acquire);
    if (state == MOVE_PARKED) {
        _PlaceMovedLocked(client, toKey);
        return true;
    }
    if (state != MOVE_NONE || !client->m_pFollowed) return false;
    // Only the holding source's fan-out changes the state from here on (to detached).
    client->m_strMoveTo = toKey;
    client->m_nMove.store(MOVE_LEAVING, std::memory_order_release);
    return true;
}

void CCasterServer::_PlaceMovedLocked(_PER_SOCKET_CONTEXT* client, const std::string& toKey) {
    auto it = m_mapMounts.find(toKey);
    _PER_SOCKET_CONTEXT* target = it == m_mapMounts.end() ? nullptr : it->second;
    client->m_strMoveTo.clear();
    if (target) {
        std::unique_lock<std::shared_mutex> c(target->m_lock);
        client->m_nMove.store(MOVE_JOINING, std::memory_order_release);
        target->m_arrClients.push_back(client);
        client->m_pFollowed = target;
        m_mapConnections.erase(client);
        return;
    }
    // In the connection set while parked, so that the supervision's rules and Stop reach it.
    client->m_pFollowed = nullptr;
    client->m_tParked.store(TickNow());
    client->m_nMove.store(MOVE_PARKED, std::memory_order_release);
    m_mapConnections[client] = client;
}

void CCasterServer::_FinishMoves(_PER_SOCKET_CONTEXT* source, const std::vector<_PER_SOCKET_CONTEXT*>& movers) {
    std::unique_lock<std::shared_mutex> main(m_mainLock);
    for (_PER_SOCKET_CONTEXT* client : movers) {
        bool held = false;
        {
            std::unique_lock<std::shared_mutex> c(source->m_lock);
            auto& arr = source->m_arrClients;
            auto ci = std::find(arr.begin(), arr.end(), client);
            // Gone from the array: removed meanwhile (or taken along by the source's removal).
            if (ci != arr.end() && client->m_nMove.load() == MOVE_DETACHED) {
                arr.erase(ci);
                held = true;
            }
        }
        if (held) _PlaceMovedLocked(client, client->m_strMoveTo);
    }
}

std::string CCasterServer::_Label(const _PER_SOCKET_CONTEXT* ctx) {
    char port[16];
    snprintf(port, sizeof(port), "%d", ctx->m_nPeerPort);
    return ctx->m_strMount + ":" + ctx->m_szPeerIp + "(" + port + ")";
}

std::string CCasterServer::_LogLabel(const _PER_SOCKET_CONTEXT* ctx) {
    char port[16];
    snprintf(port, sizeof(port), "%d", ctx->m_nPeerPort);
    return _MountLogName(ctx) + ":" + ctx->m_szPeerIp + "(" + port + ")";
}

std::string CCasterServer::_MountLogName(const _PER_SOCKET_CONTEXT* ctx) {
    ICasterEvents* events = m_pEvents.load();
    return events ? events->LogMountName(*ctx) : ctx->m_strMount;
}

std::string CCasterServer::_UserLogName(const _PER_SOCKET_CONTEXT* ctx) {
    ICasterEvents* events = m_pEvents.load();
    return events ? events->LogUserName(*ctx) : std::string();
}
