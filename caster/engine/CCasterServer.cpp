// Lifecycle, completion workers, accepts, receives, error handling, admissions and lookups of
// the engine. Sends, their completions and the fan-out are in CasterSend.cpp, removal and
// release in CasterRemoval.cpp, the supervision thread in CasterSupervision.cpp.
#include "CCasterServer.h"

#include "caster/base/AsciiCase.h"
#include "caster/base/Clock.h"
#include "caster/base/LogText.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

constexpr int kPendingAccepts = 10;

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

} // namespace

uint64_t CCasterServer::TickNow() {
    return ::TickNow();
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
    va_list ap;
    va_start(ap, format);
    // Arguments may carry bytes from the network: no control byte reaches a log line.
    std::string text = DotControlBytesKeepLineFeeds(VFormat(format, ap));
    va_end(ap);
    mlog(m_pLog, 5, code, "%s", text.c_str());
    if (m_fnLogHook) m_fnLogHook(code, text);
}

void CCasterServer::NotifyDetail(_PER_SOCKET_CONTEXT* ctx) {
    IEngineWindow* w = Window();
    if (w && w->SelectedConnection() == ctx) w->OnDetailRefresh();
}

void CCasterServer::ServerMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The console shows what the log files get.
    std::string text = DotControlBytesKeepLineFeeds(VFormat(format, ap));
    va_end(ap);
    IEngineWindow* w = Window();
    if (w && w->LogConsoleOn()) w->OnLogLine(text);
    Log(888, "%s", text.c_str());
}

bool CCasterServer::Start() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_bRunning.load()) return true;
    ICasterEvents* events = m_pEvents.load();
    if (events) events->OnStarting();

    m_bStopEvent.store(false);
    m_pPort = CIoPort::Create();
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

    if (!_InitListen()) {
        ServerMessage("Failed to Init Listen Socket!\n");
        _Teardown();
        return false;
    }
    ServerMessage("Listen Socket Initialed.");
    ServerMessage("Ready....\n");
    m_bRunning.store(true);
    if (events) events->OnStarted();
    return true;
}

bool CCasterServer::_InitListen() {
    _PER_SOCKET_CONTEXT* listenCtx = _NewContext();
    m_pListenContext.store(listenCtx);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ServerMessage("Failed to init Socket : %d.\n", errno);
        return false;
    }
    // A restart must be able to bind again while old connections linger in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc = m_pPort->Associate(fd, listenCtx, true, &listenCtx->m_hIo);
    if (rc != 0) {
        ServerMessage("绑定 Listen Socket至完成端口失败！错误代码: %d/n", rc);
        close(fd);
        return false;
    }
    listenCtx->m_Socket.store(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(m_nPort));
    if (inet_pton(AF_INET, m_strBindAddress.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ServerMessage("Failed to bind().\n");
        return false;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        ServerMessage("Failed to Listen().\n");
        return false;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        m_nBoundPort.store(ntohs(addr.sin_port));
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
    _ReleaseListen();
    m_pPortRaw.store(nullptr);
    m_pPort.reset();
    m_nBoundPort.store(0);
}

void CCasterServer::_ReleaseListen() {
    _PER_SOCKET_CONTEXT* listen = m_pListenContext.load();
    if (!listen) return;
    _CloseSocket(listen, false);
    m_pPort->DiscardCompletions(); // the cancelled accepts
    m_pListenContext.store(nullptr);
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

void CCasterServer::DoAccept(_PER_IO_CONTEXT* io) {
    CIoPort* port = m_pPortRaw.load();
    int fd = io->m_Overlapped.m_nAcceptedFd;
    io->m_Overlapped.m_nAcceptedFd = -1;
    _PER_SOCKET_CONTEXT* ctx = _NewContext();
    ctx->m_ClientAddr = io->m_Overlapped.m_peerAddr;
    inet_ntop(AF_INET, &ctx->m_ClientAddr.sin_addr, ctx->m_szPeerIp, sizeof(ctx->m_szPeerIp));
    ctx->m_nPeerPort = ntohs(ctx->m_ClientAddr.sin_port);
    ServerMessage("%s:%d connected.", ctx->m_szPeerIp, ctx->m_nPeerPort);
    ctx->m_Socket.store(fd);
    // Corrections are small writes that must leave at once: without this a block waits for the
    // delayed acknowledgement of the previous one whenever a client falls behind for a moment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ctx->m_tConnect = int64_t(time(nullptr));
    {
        std::unique_lock<std::shared_mutex> g(m_mainLock);
        ctx->m_tLastActivity.store(TickNow());
        m_mapConnections[ctx] = ctx;
    }
    int rc = port->Associate(fd, ctx, false, &ctx->m_hIo);
    if (rc != 0) {
        ServerMessage("CreateIoCompletionPort(%x) err: %d", unsigned(fd), rc);
        {
            std::unique_lock<std::shared_mutex> g(m_mainLock);
            _CloseSocket(ctx, false);
            m_mapConnections.erase(ctx);
        }
        _FreeContext(ctx);
        // The supervision thread restarts the engine, which restores the pending accepts.
        m_bRestartFlag.store(true);
        return;
    }
    auto* recv = new _PER_IO_CONTEXT;
    recv->m_OpType = RECV_POSTED;
    recv->m_Socket = fd;
    recv->m_hIo = ctx->m_hIo;
    // Set before the post: the completion may run on another worker at once.
    ctx->m_pFirstRecvIo = recv;
    rc = port->PostRecv(ctx->m_hIo, &recv->m_Overlapped, recv->m_szBuffer, MAX_BUFFER_LEN);
    if (rc != 0) {
        ServerMessage("Failed to post first WSARecv!(%d)", rc);
        ctx->m_pFirstRecvIo = nullptr;
        delete recv;
        {
            std::unique_lock<std::shared_mutex> g(m_mainLock);
            _CloseSocket(ctx, false);
            m_mapConnections.erase(ctx);
        }
        _FreeContext(ctx); // no operation was pending on it
    }
    // The accept is posted again in both cases, so the pool keeps its size.
    PostAccept(io);
}

// The buffer is not cleared: receive handlers read m_nLastBytes bytes and nothing beyond.
bool CCasterServer::PostRecv(_PER_IO_CONTEXT* io) {
    io->m_OpType = RECV_POSTED;
    CIoPort* port = m_pPortRaw.load();
    int rc = port ? port->PostRecv(io->m_hIo, &io->m_Overlapped, io->m_szBuffer, MAX_BUFFER_LEN) : EBADF;
    if (rc != 0) {
        ServerMessage("Failed to post first WSARecv!(%d)", rc);
        return false;
    }
    return true;
}

void CCasterServer::OnReceive(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) {
    if (IReceiveHandler* h = m_pHandler.load()) {
        h->OnReceive(*this, ctx, io);
        return;
    }
    // Nobody serves requests: close the connection.
    _RemoveContext(ctx);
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
        ctx->m_tLastActivity.store(TickNow());
        // Operations cancelled by the close of a removed connection: nothing left to do.
        if (c.m_nError == ECANCELED) continue;
        if (c.m_nError != 0) {
            HandleIoError(ctx, MapError(c.m_nError));
            if (io && io->m_OpType == ACCEPT_POSTED && ctx == m_pListenContext.load()) {
                Log(333, "ACCEPT_POSTED reposted.");
                PostAccept(io);
            }
            continue;
        }
        if (!io) continue;
        if (c.m_nBytes == 0 && (io->m_OpType == SEND_POSTED || io->m_OpType == RECV_POSTED)) {
            ServerMessage("%s:%d disconnected.", ctx->m_szPeerIp, ctx->m_nPeerPort);
            _RemoveContext(ctx);
            continue;
        }
        switch (io->m_OpType) {
        case ACCEPT_POSTED:
            DoAccept(io);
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
    Log(777, "Thread %d exited.", index);
}

void CCasterServer::HandleIoError(_PER_SOCKET_CONTEXT* ctx, int code) {
    int lastError = errno;
    CIoPort* port = m_pPortRaw.load();
    bool listening = ctx == m_pListenContext.load();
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

bool CCasterServer::HasSource(const std::string& mountKey) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    auto it = m_mapMounts.find(mountKey);
    return it != m_mapMounts.end() && it->second;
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

void CCasterServer::ForEachConnection(const std::function<void(const _PER_SOCKET_CONTEXT& ctx)>& fn) {
    std::shared_lock<std::shared_mutex> g(m_mainLock);
    for (const auto& [ctx, same] : m_mapConnections)
        fn(*ctx);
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
    return 0;
}

int CCasterServer::AttachClient(const std::string& mountKey, _PER_SOCKET_CONTEXT* client,
                                const std::function<std::string(const _PER_SOCKET_CONTEXT& source)>& reply,
                                int* count) {
    _PER_IO_CONTEXT* sendIo = SendIoOf(client);
    std::unique_lock<std::shared_mutex> main(m_mainLock);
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
    // between the two).
    std::string text = reply(*source);
    {
        std::unique_lock<std::shared_mutex> c(source->m_lock);
        QueuedSend(client, sendIo, text.data(), static_cast<int>(text.size()));
        client->m_nKind.store(KIND_CLIENT);
        source->m_arrClients.push_back(client);
    }
    m_mapConnections.erase(client);
    return 0;
}

std::string CCasterServer::_Label(const _PER_SOCKET_CONTEXT* ctx) {
    char port[16];
    snprintf(port, sizeof(port), "%d", ctx->m_nPeerPort);
    return ctx->m_strMount + ":" + ctx->m_szPeerIp + "(" + port + ")";
}

std::string CCasterServer::_LogLabel(const _PER_SOCKET_CONTEXT* ctx) {
    char port[16];
    snprintf(port, sizeof(port), "%d", ctx->m_nPeerPort);
    return MountLogName(ctx->m_strMount, ctx->m_strUserKey) + ":" + ctx->m_szPeerIp + "(" + port + ")";
}
