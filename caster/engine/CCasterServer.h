// The engine object: the TCP server of the caster and the tables through which sources and
// clients find each other.
//
// Threads:
//   - the operator thread (CMainDlg, the program's main): construction, destruction, Start, Stop,
//     GetLocalIp, FindClient;
//   - completion workers (_WorkThread, 2 x processors, between Start and Stop): DoAccept,
//     HandleIoError, OnReceive and everything the receive handler calls;
//   - the supervision thread: RecycleGarbage, _RemoveContextLocked, Stop/Start on a restart;
//   - relay workers: AdmitSource and the sends of the fan-out.
//
// Locks, always taken in this order (a later one never waits for an earlier one):
//   m_mainLock -> a source's m_lock -> m_garbageLock -> the relay table's lock.
//   - m_mainLock guards m_mapMounts, m_mapConnections, the account table (m_accounts) and the
//     statistics tables (m_stats). Lookups take it shared, every change exclusive.
//   - a source context's m_lock guards its m_arrClients.
//   - m_garbageLock guards m_mapGarbage and m_tLastRecycle.
//   - m_lifeLock serialises Start and Stop (taken alone, before any of the above).
// The window is notified with IMainWindow::PostNotify under any of them.
#ifndef CORVANE_CASTER_ENGINE_CCASTERSERVER_H
#define CORVANE_CASTER_ENGINE_CCASTERSERVER_H

#include "Contexts.h"
#include "IoPort.h"
#include "MainWindow.h"

#include "caster/accounts/AccountStore.h"
#include "caster/accounts/CasterSettings.h"
#include "caster/relay/CRelayNtrip.h"
#include "caster/stats/Statistics.h"
#include "logging/mlog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class CCasterServer;

// The NTRIP service's entry. OnReceive runs on a completion worker with no engine lock held; io's
// m_szBuffer holds m_nLastBytes received bytes followed by zeros (the buffer was zeroed before
// the receive; when all 8192 bytes are filled there is no terminating zero). The engine posts no
// further receive by itself: the handler either re-posts (server.PostRecv(io)), or queues a reply
// and sets m_pResumeRecvIo (sources: the send completion re-posts), or queues a final reply with
// m_bCloseAfterSend set. OnReceive for one connection never runs twice at once.
class IReceiveHandler {
public:
    virtual ~IReceiveHandler() = default;
    virtual void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) = 0;
};

// Time limits of the engine, in ticks (milliseconds). Tests shorten them.
struct EngineTimings {
    uint64_t m_nStallMs = 20000;  // a client without send progress this long is probed (dropped)
    uint64_t m_nGarbageMs = 5000; // a removed context waits more than this before release
};

// Time limits of the supervision thread, in milliseconds. The thread runs from construction, so
// these may be changed while it runs (tests shorten them).
struct SupervisionTimings {
    std::atomic<uint64_t> m_nPassMs{1000};     // one pass, then a sleep of this long
    std::atomic<uint64_t> m_nRecycleMs{10000}; // garbage recycled at most this often
    std::atomic<uint64_t> m_nSuspendMs{10000}; // a source silent this long is removed
    std::atomic<uint64_t> m_nIdleMs{180000};   // an unattached connection idle this long is removed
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

// Set from the command line (any argument) by the program; read and cleared by Start when it
// loads the statistics.
extern std::atomic<int> g_nRestarted;

class CCasterServer {
public:
    // owner: the main window (may be null); log: the main window's log handle (may be null:
    // the engine then logs into a handle of its own that writes nothing).
    explicit CCasterServer(IMainWindow* owner = nullptr, MlogHandle* log = nullptr);
    ~CCasterServer();
    CCasterServer(const CCasterServer&) = delete;
    CCasterServer& operator=(const CCasterServer&) = delete;

    // --- Set-up, operator thread, before Start ---
    void SetMainWindow(IMainWindow* owner) { m_pMainDlg.store(owner); }
    void SetLog(MlogHandle* log);
    void SetReceiveHandler(IReceiveHandler* handler) { m_pHandler.store(handler); }
    // Home directory (caster.ini, count folder) and working directory (account, relay and
    // statistics files; "" = the process's working directory).
    void SetHomeDir(std::string home);
    void SetWorkDir(const std::string& dir);
    // Observer of every engine log line (code, text), for tests; set before Start.
    void SetLogHook(std::function<void(int, const std::string&)> hook) { m_fnLogHook = std::move(hook); }

    // --- Lifecycle, operator thread (or the supervision thread's restart) ---
    bool Start();
    void Stop();
    bool IsRunning() const { return m_bRunning.load(); }
    // The port actually bound (differs from m_nPort when that is 0); 0 when stopped.
    int BoundPort() const { return m_nBoundPort.load(); }

    // --- Completion-port operations ---
    bool PostAccept(_PER_IO_CONTEXT* io);
    void DoAccept(_PER_IO_CONTEXT* io);
    bool PostRecv(_PER_IO_CONTEXT* io);
    void HandleIoError(_PER_SOCKET_CONTEXT* ctx, int code);
    void OnReceive(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io);

    // --- Sends: any thread; no completion runs inside them ---
    // Copies data into the client's send buffer and sends it; false when the send could not be
    // posted (m_bSendFailed is set). Data that does not fit is dropped and counted.
    bool QueuedSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length);
    // Sends data without copying it into the buffer; takes ownership of data.
    bool LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, std::unique_ptr<char[]> data, int length);
    // Same, with a copy of data.
    bool LargeSend(_PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io, const char* data, int length);
    void TextResponse(_PER_SOCKET_CONTEXT* ctx, const std::string& text);
    // The connection's send context, created on first use.
    _PER_IO_CONTEXT* SendIoOf(_PER_SOCKET_CONTEXT* ctx);

    // --- Removal ---
    // 0 when newly moved, -1 when it was already in the garbage list. Takes the main lock only
    // when erase is set, and releases it before the garbage lock.
    // abortive: reset the connection (removals); false after a final reply has been handed to
    // the kernel, so that a reply still in the socket buffer reaches a slow peer.
    int MoveToGarbage(_PER_SOCKET_CONTEXT* ctx, bool eraseFromConnectionSet, bool abortive = true);
    void _RemoveContext(_PER_SOCKET_CONTEXT* ctx);
    // For callers that hold m_mainLock exclusively.
    void _RemoveContextLocked(_PER_SOCKET_CONTEXT* ctx);
    void RemoveAllMounts();
    // Call with m_garbageLock held exclusively; now 0 releases everything.
    void RecycleGarbage(uint64_t now);

    // --- Source admission (relay workers, NTRIP service); takes m_mainLock exclusively ---
    // 0 admitted, -1 the key already has a source, or the account's mountpoint limit (> 0).
    // *newCount gets the account's mounted-source count.
    int AdmitSource(const std::string& mountKey, _PER_SOCKET_CONTEXT* ctx, int* newCount);

    // --- Main window services ---
    void ServerMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string GetLocalIp();
    // Under the main lock shared: the client of mountKey whose "%s(%d)" peer text equals peer
    // (ASCII case ignored), or null.
    _PER_SOCKET_CONTEXT* FindClient(const std::string& mountKey, const std::string& peer);
    // Under the main lock shared: the source of mountKey, or null; never adds an entry.
    _PER_SOCKET_CONTEXT* FindSource(const std::string& mountKey);

    // Posts the detail refresh when ctx is the selected connection.
    void NotifyDetail(_PER_SOCKET_CONTEXT* ctx);
    void Notify(unsigned message, int64_t wParam, std::optional<std::string> text);
    IMainWindow* MainWindow() const { return m_pMainDlg.load(); }
    MlogHandle* Log() const { return m_pLog; }
    // Logs through mlog (level 5) and the log hook.
    void Log(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // --- Tables and locks (see the top of this file for their guards) ---
    std::map<std::string, _PER_SOCKET_CONTEXT*> m_mapMounts;               // m_mainLock
    std::map<_PER_SOCKET_CONTEXT*, _PER_SOCKET_CONTEXT*> m_mapConnections; // m_mainLock
    std::shared_mutex m_mainLock;
    std::map<_PER_SOCKET_CONTEXT*, _PER_SOCKET_CONTEXT*> m_mapGarbage; // m_garbageLock
    std::shared_mutex m_garbageLock;
    uint64_t m_tLastRecycle = 0; // m_garbageLock

    CAccountStore m_accounts; // its table: m_mainLock
    CStatistics m_stats;      // its tables: m_mainLock
    CasterSettings m_settings;
    CRelayNtrip m_relay; // the relay window object: relay table and its lock

    int m_nPort = 2101;                       // set by the main window before Start
    std::string m_strBindAddress = "0.0.0.0"; // listening address; set before Start
    int m_nWorkerCount = 0;                   // 0 = twice the processors; set before Start
    EngineTimings m_timings;                  // set before Start

    // Flags read by the supervision thread (set by any thread, release/acquire).
    std::atomic<bool> m_bRestartFlag{false}; // an accepted socket could not be tied to the port
    std::atomic<bool> m_bFlushNow{false};    // set at the end of Stop and by "Statistics Now"
    std::atomic<bool> m_bExitFlag{false};    // set by the destructor
    SupervisionTimings m_supervision;
    // Asks for a flush of the statistics on the next pass of the supervision thread.
    void RequestFlush();
    // Passes of the supervision thread so far (tests wait on it).
    uint64_t SupervisionPasses() const { return m_nPasses.load(); }

    // Relay workers start and stop through these until the relay worker joins the engine; both
    // run on the thread calling Start or Stop with no engine lock held.
    std::function<void(CCasterServer&)> m_fnStartRelays;
    std::function<void(CCasterServer&)> m_fnStopRelays;

    // Counts of live contexts, for tests and the bench: created and not yet released.
    int64_t LiveContexts() const { return m_nLiveContexts.load(); }
    size_t GarbageSize();

    static uint64_t TickNow();

private:
    void _WorkThread(int index);
    void _SupervisionThread();
    void _SupervisionPass(int64_t& lastFlush);
    void _WakeSupervision();
    void _ReleaseContext(_PER_SOCKET_CONTEXT* ctx);
    void _RemoveImpl(_PER_SOCKET_CONTEXT* ctx, bool mainLockHeld);
    void _RemoveAllConnections();
    bool _InitListen();
    void _ReleaseListen();
    void _Teardown();
    void _CloseSocket(_PER_SOCKET_CONTEXT* ctx, bool abortive);
    _PER_SOCKET_CONTEXT* _NewContext();
    void _FreeContext(_PER_SOCKET_CONTEXT* ctx);
    int _AccountClients(const std::string& accountKey) const;  // m_mainLock held
    int _AccountSources(const std::string& accountKey) const;  // m_mainLock held
    static std::string _Label(const _PER_SOCKET_CONTEXT* ctx); // "%s:%s(%d)" mount, ip, port

    std::atomic<IMainWindow*> m_pMainDlg{nullptr};
    MlogHandle* m_pLog = nullptr;
    MlogHandle m_ownLog{};
    std::function<void(int, const std::string&)> m_fnLogHook;
    std::atomic<IReceiveHandler*> m_pHandler{nullptr};
    std::string m_strHomeDir = "/var/lib/corvane"; // set before Start
    std::string m_strWorkDir;                      // set before Start
    std::mutex m_localIpLock;
    std::string m_strLocalIp = "127.0.0.1"; // m_localIpLock

    std::mutex m_lifeLock;
    std::unique_ptr<CIoPort> m_pPort;          // m_lifeLock; exists between Start and Stop
    std::atomic<CIoPort*> m_pPortRaw{nullptr}; // the same, for every other thread
    std::atomic<bool> m_bStopEvent{false};
    std::vector<std::thread> m_hWorkers;
    int m_nWorkers = 0;
    std::atomic<_PER_SOCKET_CONTEXT*> m_pListenContext{nullptr}; // set while running
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nBoundPort{0};
    std::atomic<int64_t> m_nLiveContexts{0};
    std::atomic<uint64_t> m_nNextId{1};

    std::thread m_hSupervision;
    std::mutex m_superviseLock; // guards only the wake-up and the end of the thread
    std::condition_variable m_superviseWake;
    bool m_bSuperviseWoken = false; // m_superviseLock
    bool m_bSuperviseDone = false;  // m_superviseLock
    std::atomic<uint64_t> m_nPasses{0};
};

#endif
