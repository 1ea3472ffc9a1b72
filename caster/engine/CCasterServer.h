// The engine object: the TCP server of the caster and the tables through which sources and
// clients find each other. The tables and their locks are private: the NTRIP service, the
// relay workers, the pages and the window reach them only through the methods below, which take
// the locks themselves, so the lock order is this file's business alone.
//
// Threads:
//   - the operator thread (CMainDlg, the program's main): construction, destruction, Start,
//     Stop, GetLocalIp, FindSource, FindClient;
//   - completion workers (_WorkThread, one per processor, between Start and Stop): accepts,
//     error handling and the receive handler with everything it calls;
//   - the supervision thread: garbage recycling, idle and silent removals, restarts;
//   - relay workers: AdmitSource and Broadcast.
//
// Locks, always taken in this order (a later one never waits for an earlier one):
//   m_mainLock -> a source's m_lock -> the service's locks (ICasterEvents hooks) ->
//   m_garbageLock -> the relay table's lock.
//   - m_mainLock guards m_mapMounts and m_mapConnections. Lookups take it shared, every change
//     exclusive.
//   - a source context's m_lock guards its m_arrClients.
//   - m_garbageLock guards m_mapGarbage and m_tLastRecycle.
//   - m_lifeLock serialises Start and Stop (taken alone, before any of the above).
// The window is told of events under any of them (IEngineWindow queues and returns).
#ifndef CORVANE_CASTER_ENGINE_CCASTERSERVER_H
#define CORVANE_CASTER_ENGINE_CCASTERSERVER_H

#include "Contexts.h"
#include "EngineEvents.h"
#include "IoPort.h"
#include "ProxyHeader.h"

#include "caster/base/TlsContext.h"
#include "logging/mlog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CCasterServer;

// Time limits of the engine, in ticks (milliseconds). Tests shorten them.
struct EngineTimings {
    uint64_t m_nStallMs = 20000;  // a client without send progress this long is probed (dropped)
    uint64_t m_nGarbageMs = 5000; // a removed context waits more than this before release
};

// Time limits of the supervision thread, in milliseconds. The thread runs from construction, so
// these may be changed while it runs (tests shorten them).
struct SupervisionTimings {
    std::atomic<uint64_t> m_nPassMs{1000};     // one pass, then a sleep of this long
    std::atomic<uint64_t> m_nRecycleMs{10000}; // garbage recycled at most this often...
    // ...unless the garbage list holds more contexts than this: then every pass recycles (those
    // past the garbage delay), so that churn cannot pile up contexts for a whole interval.
    std::atomic<size_t> m_nRecycleBacklog{8192};
    std::atomic<uint64_t> m_nSuspendMs{10000}; // a source silent this long is removed
    std::atomic<uint64_t> m_nIdleMs{180000};   // an unattached connection idle this long is removed
    // A connection that has not completed a request (admitted as a source or client, or given
    // a final reply) this long after its accept is removed, however much it trickles.
    std::atomic<uint64_t> m_nRequestMs{30000};
    // A movable client parked this long (its source went and no other took it) is removed.
    std::atomic<uint64_t> m_nParkedMs{10000};
};

// The heartbeat a watchdog can wait on, created by the program at start-up (may stay unset).
// SignalHeartbeat posts it only when it is not already signalled; TakeHeartbeat clears it
// atomically, so that no later signal reaches it.
class CHeartbeat {
public:
    virtual ~CHeartbeat() = default;
    virtual void Signal() = 0;
};
void SetHeartbeat(CHeartbeat* heartbeat);
CHeartbeat* TakeHeartbeat();
void SignalHeartbeat();

// Result of AttachClient when no source is published under the key.
inline constexpr int ATTACH_NO_SOURCE = -1;
// Result of AttachClient for a connection that has been removed meanwhile (it is left alone).
inline constexpr int ATTACH_GONE = -2;

class CCasterServer {
public:
    // window: the operator's window (may be null); log: the window's log handle (may be null:
    // the engine then logs into a handle of its own that writes nothing).
    explicit CCasterServer(IEngineWindow* window = nullptr, MlogHandle* log = nullptr);
    ~CCasterServer();
    CCasterServer(const CCasterServer&) = delete;
    CCasterServer& operator=(const CCasterServer&) = delete;

    // --- Set-up, operator thread, before Start ---
    void SetWindow(IEngineWindow* window) { m_pWindow.store(window); }
    void SetEvents(ICasterEvents* events) { m_pEvents.store(events); }
    void SetLog(MlogHandle* log);
    void SetReceiveHandler(IReceiveHandler* handler) { m_pHandler.store(handler); }
    // Observer of every engine log line (code, text), for tests; set before Start.
    void SetLogHook(std::function<void(int, const std::string&)> hook) { m_fnLogHook = std::move(hook); }

    int m_nPort = 2101;                       // listening port; 0 takes any free one
    std::string m_strBindAddress = "0.0.0.0"; // listening address
    // With the wildcard address "0.0.0.0": listen on "::" for IPv4 and IPv6 alike (IPv4 clients
    // arrive mapped and are shown as plain IPv4); false, or a kernel without IPv6, listens on
    // IPv4 alone. Read at Start (the service sets it from caster.ini before the listener opens).
    std::atomic<bool> m_bIpv6{true};
    int m_nWorkerCount = 0;                   // 0 = one per processor
    // The completion-port backend, read at Start: caster.ini's choice (the service sets it before
    // the listener opens), unless the command line forced one. A TLS listener keeps epoll.
    IoBackend m_backend = IoBackend::Auto;
    std::optional<IoBackend> m_forcedBackend;
    // The TLS listener, on the same address: its port (0: none) and the PEM files of its
    // certificate chain and key, read at Start. When they cannot be used (or the port cannot be
    // bound) a line says why and only the plain listener runs. Its connections go through the
    // same admission, deadlines and handlers as the plain ones; the port decrypts them.
    int m_nTlsPort = 0;
    std::string m_strTlsCert;
    std::string m_strTlsKey;
    EngineTimings m_timings;
    SupervisionTimings m_supervision; // may also be changed while running
    // Connections from one address that have waited over a second without completing a
    // request; a new connection from an address with this many is refused at accept. May be
    // changed while running.
    std::atomic<int> m_nPendingPerAddress{64};
    // Load balancers whose connections start with a header naming the client (PROXY protocol
    // versions 1 and 2): from these addresses a connection without a valid header is closed,
    // and the client's address stands for the connection everywhere. Any thread.
    void SetProxyFrom(std::vector<AddressPrefix> prefixes);

    // --- Lifecycle, operator thread (or the supervision thread's restart) ---
    bool Start();
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    // The port actually bound (differs from m_nPort when that is 0); 0 when stopped.
    int BoundPort() const { return m_nBoundPort.load(); }
    // The TLS listener's port; 0 when it does not run.
    int BoundTlsPort() const { return m_nBoundTlsPort.load(); }

    // --- A connection's own operations: the receive handler on the connection it handles ---
    bool PostRecv(_PER_IO_CONTEXT* io);
    // Copies data into the connection's send buffer behind what waits there and posts it; its
    // completion follows on a worker. False when the connection failed (m_bSendFailed is set).
    // A block that does not fit the buffer is dropped whole and counted. Any thread; no
    // completion runs inside.
    bool QueuedSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length);
    // Sends data without copying it into the buffer; takes ownership of data.
    bool LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, std::unique_ptr<char[]> data, int length);
    // Same, with a copy of data.
    bool LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length);
    void TextResponse(_PER_SOCKET_CONTEXT* ctx, const std::string& text);
    // The connection's send context, created on first use.
    _PER_IO_CONTEXT* SendIoOf(_PER_SOCKET_CONTEXT* ctx);
    // Removes the connection (source, client or unclassified) in the fixed removal order; a
    // second removal of the same context changes nothing but its removal time.
    void _RemoveContext(_PER_SOCKET_CONTEXT* ctx);

    // --- Sources and clients ---
    // Publishes ctx as the source of mountKey (ICasterEvents::OnSourceAdmit decides the limit).
    // 0 admitted, -1 the key already has a source, or the account's mountpoint limit (> 0).
    // *newCount gets the count the hook reported. Any thread.
    int AdmitSource(const std::string& mountKey, _PER_SOCKET_CONTEXT* ctx, int* newCount);
    // Attaches client to the source of mountKey under one hold of the main lock: the hook
    // (OnClientAdmit) may refuse it with a limit; otherwise reply(source) is queued to the
    // client before it joins the source's array, so the reply precedes every block of the
    // stream, and written once the locks are released. 0 attached, ATTACH_NO_SOURCE,
    // ATTACH_GONE (client was removed meanwhile), or the limit. *count gets the hook's count.
    int AttachClient(const std::string& mountKey, _PER_SOCKET_CONTEXT* client,
                     const std::function<std::string(const _PER_SOCKET_CONTEXT& source)>& reply, int* count);
    // A connection context without a socket (a relay's connection, which its worker reads
    // itself). It is the caller's until AdmitSource publishes it; a context that was never
    // admitted is given back with FreeDetachedContext. Any thread.
    _PER_SOCKET_CONTEXT* NewDetachedContext();
    void FreeDetachedContext(_PER_SOCKET_CONTEXT* ctx);
    // True while ctx is the published source of its mountpoint key (main lock shared).
    bool IsPublishedSource(const _PER_SOCKET_CONTEXT* ctx);
    // True while ctx is a connection that is neither a source nor a client and has not been
    // removed, and its id is id: a connection the service holds back (no receive outstanding)
    // may then be answered or attached. ctx is dereferenced only once it is found.
    bool IsWaitingConnection(const _PER_SOCKET_CONTEXT* ctx, uint64_t id);
    // The fan-out: sends one block of the source's stream to every attached client (format:
    // the stream's format code, recorded on each client), straight to the socket where nothing
    // waits (see QueuedSend for the rest), then removes the clients whose send failed. Call
    // with no engine lock held; completion workers and relay workers. selected: the window's
    // selected connection as the caller read it for this block (its detail is refreshed when
    // it is one of the clients), so that the window is not asked again per frame or client.
    // firstFrameEnd: the offset just past the first whole frame that ends in the block (-1:
    // none), where movable clients join and leave.
    void Broadcast(_PER_SOCKET_CONTEXT* source, const char* data, int length, int format,
                   const _PER_SOCKET_CONTEXT* selected, int firstFrameEnd = -1);
    // Moves an attached or parked movable client to the source of toKey: a parked one joins it
    // at once (from its next frame end), an attached one leaves its source at that source's next
    // frame end and then joins. False when toKey has no source, the client is not movable, is
    // removed, or is still in a move. Any thread, no engine lock held.
    bool MoveClient(_PER_SOCKET_CONTEXT* client, const std::string& toKey);

    // --- Lookups for pages, source tables and the window ---
    // Calls fn for every published source in key order with the main lock held shared and the
    // source's client lock held shared; clients are in order of attachment. fn must copy what
    // it needs and must not call into the engine or keep the pointers.
    using SourceVisitor = std::function<void(const std::string& mountKey, const _PER_SOCKET_CONTEXT& source,
                                              const std::vector<_PER_SOCKET_CONTEXT*>& clients)>;
    void ForEachSource(const SourceVisitor& fn);
    // The window's selection only: the source of mountKey, or the client of mountKey whose
    // "%s(%d)" peer text equals peer (ASCII case ignored), or null. The pointer stays valid until
    // the window's ConnectionDeleted for it returns; nobody else may keep it. (The relay host also
    // compares FindSource's result with a relay's own context, without dereferencing it.)
    _PER_SOCKET_CONTEXT* FindSource(const std::string& mountKey);
    _PER_SOCKET_CONTEXT* FindClient(const std::string& mountKey, const std::string& peer);

    // --- Messages ---
    // A server message: to the window's log console when it is on, and always to the log.
    // Both get the formatted text with its control bytes replaced by "." (as Log).
    void ServerMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // While set, the calling thread's server messages and log lines are dropped: the service
    // sets it for an attempt whose refusal must not cost a log line (it logs a summary).
    static void SetThreadQuiet(bool quiet);
    // Logs through mlog (level 5) and the log hook, control bytes of the formatted text replaced
    // by ".". Callers name accounts by user name, never by key (caster/base/LogText.h).
    void Log(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    MlogHandle* Log() const { return m_pLog; }
    // Tells the window when ctx is the selected connection.
    void NotifyDetail(_PER_SOCKET_CONTEXT* ctx);
    IEngineWindow* Window() const { return m_pWindow.load(); }
    std::string GetLocalIp();

    // --- Supervision ---
    // Runs a supervision pass soon (the service's "Statistics Now").
    void WakeSupervision();
    // Passes of the supervision thread so far (tests wait on it).
    uint64_t SupervisionPasses() const { return m_nPasses.load(); }
    // Set by any thread: the engine is stopped and started again by the supervision thread.
    std::atomic<bool> m_bRestartFlag{false};

    // --- Counts, for tests, the bench and the console ---
    int64_t LiveContexts() const { return m_nLiveContexts.load(); }
    // Accepted connections whose socket is open, and the most that are kept open: the
    // descriptor limit read at Start less the reserve left for everything else the process
    // opens (relays, the log connection, files).
    int OpenConnections() const { return m_nOpenConnections.load(); }
    int ConnectionCap() const { return m_nConnectionCap.load(); }
    size_t GarbageSize();
    size_t ConnectionCount();

    static uint64_t TickNow();

private:
    friend class CEngineTestAccess;

    void _WorkThread(int index);
    // A log line whose text is formatted and cleaned already.
    void _LogText(int code, const std::string& text);
    void _SendCompleted(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, uint32_t bytes);
    // QueuedSend without the window's detail refresh; Sent when the bytes went out or are posted.
    // direct: bytes may go straight to the socket without a completion (only where a completion
    // would have nothing to do). held: a posted send is only queued, and the caller writes it
    // with the port's FlushSends once it has released its locks.
    enum class SendResult { Sent, Skipped, Failed };
    SendResult _Send(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length, bool direct,
                     bool held = false);
    bool PostAccept(_PER_IO_CONTEXT* io);
    // An accept of listener (the plain or the TLS one) has completed.
    void DoAccept(_PER_SOCKET_CONTEXT* listener, _PER_IO_CONTEXT* io);
    bool _IsListener(const _PER_SOCKET_CONTEXT* ctx) const {
        return ctx == m_pListenContext.load() || ctx == m_pTlsListenContext.load();
    }
    void HandleIoError(_PER_SOCKET_CONTEXT* ctx, int code);
    void OnReceive(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);
    // One completion taken by a worker (everything but the stop key).
    void _HandleCompletion(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const IoCompletion& c);
    // Posts the receive into io's buffer from offset on (request collection); the buffer before
    // offset is kept.
    bool _PostRecvAt(_PER_IO_CONTEXT* io, uint32_t offset);
    // Accept-time admission of a new connection from peer: the per-address cap of connections
    // that have waited longer than PENDING_GRACE_MS without completing a request, and the
    // connection cap (the oldest connection still waiting for its request gives way to the new
    // one). False when the new one is refused.
    bool _AdmitAccepted(const sockaddr_storage& peer, bool perAddress = true);
    // Per-address admission alone (the grace and the cap); counts the connection when admitted.
    // Call with m_addrLock held.
    bool _AdmitAddressLocked(const PeerKey& addr);
    // Reads a trusted balancer's header from the collected first bytes (total of them) and
    // takes the client's address from it. PROXY_WAIT: more bytes are needed (and may come);
    // PROXY_CLOSED: the connection was removed; PROXY_READ: the header is gone from the
    // buffer, total is what follows it.
    enum ProxyStep { PROXY_WAIT, PROXY_CLOSED, PROXY_READ };
    ProxyStep _TakeProxyHeader(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, uint32_t* total);
    bool _IsTrustedBalancer(const sockaddr_storage& peer);
    // The connection no longer counts as waiting for its request (any thread; once).
    void _SettleRequest(_PER_SOCKET_CONTEXT* ctx);
    // Appends ctx to / takes it out of the queue of connections waiting for a request; call
    // with m_addrLock held.
    void _QueuePendingLocked(_PER_SOCKET_CONTEXT* ctx);
    void _UnqueuePendingLocked(_PER_SOCKET_CONTEXT* ctx);
    // A log line about a refusal at accept, at most once a second (the rest are counted).
    void _LimitLog(const char* what, const char* ip, int port);
    // The same for failed TLS handshakes.
    void _TlsFailureLog(const char* ip, int port);
    // 0 when newly moved, -1 when it was already in the garbage list. Takes the main lock only
    // when erase is set, and releases it before the garbage lock. abortive: reset the
    // connection; false after a final reply has been handed to the kernel.
    int MoveToGarbage(_PER_SOCKET_CONTEXT* ctx, bool eraseFromConnectionSet, bool abortive = true);
    // For callers that hold m_mainLock exclusively.
    void _RemoveContextLocked(_PER_SOCKET_CONTEXT* ctx);
    void _RemoveImpl(_PER_SOCKET_CONTEXT* ctx, bool mainLockHeld);
    void RemoveAllMounts();
    void _RemoveAllConnections();
    // Call with m_garbageLock held exclusively; now 0 releases everything.
    // Returns how many contexts were released.
    size_t RecycleGarbage(uint64_t now);
    void _ReleaseContext(_PER_SOCKET_CONTEXT* ctx);
    // A movable client that is in no source's array joins the source of toKey (from its next
    // frame end), or is parked when there is none. m_mainLock held exclusively, no source lock.
    void _PlaceMovedLocked(_PER_SOCKET_CONTEXT* client, const std::string& toKey);
    // The fan-out's second step for clients that have left source (MOVE_DETACHED).
    void _FinishMoves(_PER_SOCKET_CONTEXT* source, const std::vector<_PER_SOCKET_CONTEXT*>& movers);
    void _SupervisionThread();
    void _SupervisionPass();
    // Opens a listening socket on port for the context stored in where, with its accepts
    // posted; *bound gets the port bound.
    bool _InitListen(std::atomic<_PER_SOCKET_CONTEXT*>& where, int port, std::atomic<int>* bound);
    // The TLS listener when one is configured; false (after a log line) when it stays off.
    bool _InitTlsListen();
    void _ReleaseListen(std::atomic<_PER_SOCKET_CONTEXT*>& where);
    void _Teardown();
    void _CloseSocket(_PER_SOCKET_CONTEXT* ctx, bool abortive);
    _PER_SOCKET_CONTEXT* _NewContext();
    void _FreeContext(_PER_SOCKET_CONTEXT* ctx);
    static std::string _Label(const _PER_SOCKET_CONTEXT* ctx); // "%s:%s(%d)" mount, ip, port
    // The same for log lines: the mountpoint as the service names it there ("MNT(user)",
    // without the account key).
    std::string _LogLabel(const _PER_SOCKET_CONTEXT* ctx);
    // The service's log names of ctx's mountpoint and user (the key and "" without a service).
    std::string _MountLogName(const _PER_SOCKET_CONTEXT* ctx);
    std::string _UserLogName(const _PER_SOCKET_CONTEXT* ctx);

    std::map<std::string, _PER_SOCKET_CONTEXT*> m_mapMounts;               // m_mainLock
    // Connections that are neither a source nor a client yet (from accept until admission or
    // removal): hashed, since every login adds and removes an entry under the exclusive main lock.
    std::unordered_map<_PER_SOCKET_CONTEXT*, _PER_SOCKET_CONTEXT*> m_mapConnections; // m_mainLock
    std::shared_mutex m_mainLock;
    std::map<_PER_SOCKET_CONTEXT*, _PER_SOCKET_CONTEXT*> m_mapGarbage; // m_garbageLock
    std::shared_mutex m_garbageLock;
    uint64_t m_tLastRecycle = 0; // m_garbageLock
    uint64_t m_tLastTrim = 0;    // the supervision thread's

    std::atomic<IEngineWindow*> m_pWindow{nullptr};
    std::atomic<ICasterEvents*> m_pEvents{nullptr};
    MlogHandle* m_pLog = nullptr;
    MlogHandle m_ownLog{};
    std::function<void(int, const std::string&)> m_fnLogHook;
    std::atomic<IReceiveHandler*> m_pHandler{nullptr};
    std::mutex m_localIpLock;
    std::string m_strLocalIp = "127.0.0.1"; // m_localIpLock

    std::mutex m_lifeLock;
    std::unique_ptr<CIoPort> m_pPort;          // m_lifeLock; exists between Start and Stop
    std::atomic<CIoPort*> m_pPortRaw{nullptr}; // the same, for every other thread
    std::atomic<bool> m_bStopEvent{false};
    std::vector<std::thread> m_hWorkers;
    int m_nWorkers = 0;
    std::atomic<_PER_SOCKET_CONTEXT*> m_pListenContext{nullptr}; // set while running
    // The TLS listener and its context; set while it runs (the context from the Start that
    // opened it until the teardown, after the last connection has closed).
    std::atomic<_PER_SOCKET_CONTEXT*> m_pTlsListenContext{nullptr};
    TlsContextPtr m_pTlsContext;
    std::atomic<int> m_nBoundTlsPort{0};
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nBoundPort{0};
    std::atomic<int64_t> m_nLiveContexts{0};
    std::atomic<int> m_nOpenConnections{0};
    std::atomic<int> m_nConnectionCap{0}; // set at Start from the descriptor limit
    // Connections without a completed request per peer address (IPv6: per /64). A leaf lock:
    // taken under any other lock or none, and nothing is taken while it is held.
    std::mutex m_addrLock;
    // Per peer address (PeerKey): its connections without a completed request, oldest
    // first, linked through m_pAddrPrev/Next.
    struct PendingAddress {
        int m_nCount = 0;
        _PER_SOCKET_CONTEXT* m_pHead = nullptr;
        _PER_SOCKET_CONTEXT* m_pTail = nullptr;
    };
    std::unordered_map<PeerKey, PendingAddress, PeerKeyHash> m_mapPendingByAddr; // m_addrLock
    // Connections that still count as waiting for their request, in order of accept (linked
    // through m_pPendingPrev/Next), so that the one to give way at the connection cap is found
    // at once however many are held.
    std::mutex m_proxyLock;
    std::vector<AddressPrefix> m_arrProxyFrom; // m_proxyLock
    std::atomic<bool> m_bProxyFrom{false};     // m_arrProxyFrom is not empty
    _PER_SOCKET_CONTEXT* m_pPendingHead = nullptr; // m_addrLock
    _PER_SOCKET_CONTEXT* m_pPendingTail = nullptr; // m_addrLock
    std::mutex m_limitLogLock;                            // guards the four below
    uint64_t m_tLimitLog = 0;
    int m_nLimitSuppressed = 0;
    uint64_t m_tTlsFailureLog = 0;
    int m_nTlsFailuresSuppressed = 0;
    std::atomic<uint64_t> m_nNextId{1};

    std::atomic<bool> m_bExitFlag{false}; // set by the destructor
    std::thread m_hSupervision;
    std::mutex m_superviseLock; // guards only the wake-up and the end of the thread
    std::condition_variable m_superviseWake;
    bool m_bSuperviseWoken = false; // m_superviseLock
    bool m_bSuperviseDone = false;  // m_superviseLock
    std::atomic<uint64_t> m_nPasses{0};
};

#endif
