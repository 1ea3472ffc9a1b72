/* Edge mode: the caster serves the mountpoints of its origins (other casters) on demand.
 *
 * A table thread fetches every origin's source table at Start and every TABLEREFRESH seconds
 * and keeps the union (the first origin's line of a name; per name the origins that list it,
 * in configured order). A rover asking for such a mountpoint M while no relay of M streams is
 * handed to Demand: the first starts one relay thread for M, and every rover waits (parked by
 * the host, bounded) until the relay's source is registered, then joins it through the host.
 * The relay runs until LINGER seconds after its last rover left. When it loses its origin
 * (closed, refused, silent for the timeout) it connects to the next origin that lists M while
 * its source stays registered: the rovers see a gap, not a drop.
 *
 * Threads: Start, Stop on the operator thread (the engine's start and stop); Demand,
 * SourceRemoved, Table and Lists on completion workers and any other thread; the table thread
 * and one thread per relay are this object's own.
 *
 * Locks: m_lock guards the union, the relay map and every relay's waiting rovers. It is a leaf:
 * nothing is taken and no host method is called while it is held, so the host may call in here
 * with its own locks held. Relay threads call the host with no lock of this object held.
 *
 * Bounds: every wait of a relay or the table thread is cut into short slices that also watch
 * for a stop; an origin's table costs at most the reader's byte cap (EdgeOrigins.h) and one
 * fetch deadline. Nothing here ever runs on a completion worker for longer than a map lookup. */
#ifndef CORVANE_RELAY_CEDGERELAYS_H
#define CORVANE_RELAY_CEDGERELAYS_H

#include "EdgeOrigins.h"
#include "RelayHost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct _PER_IO_CONTEXT; // the engine's receive context of a connection; opaque here

// A rover waiting for a relay that connects. The pointers are the engine's and never
// dereferenced here; the host checks m_nId before it touches the connection again.
struct EdgeWaiter {
    _PER_SOCKET_CONTEXT* m_pClient = nullptr;
    _PER_IO_CONTEXT* m_pIo = nullptr;
    uint64_t m_nId = 0;
    std::chrono::steady_clock::time_point m_tDeadline;
};

// What the edge needs from the caster beyond a relay's source (see IRelayHost for the threads
// and locks: the same rules hold).
class IEdgeHost : public IRelayHost {
public:
    // Rovers attached to source (0 when it is no longer published).
    virtual int RelayRovers(_PER_SOCKET_CONTEXT* source) = 0;
    // Marks source as active, so that the engine's silence rule spares it during a failover.
    // False when the engine no longer publishes it (it was removed).
    virtual bool KeepRelaySource(_PER_SOCKET_CONTEXT* source) = 0;
    // A waiting rover's turn: joined to the source of mount when bAttach, otherwise answered as
    // a rover asking for a mountpoint that has no source. A connection that is gone is left alone.
    virtual void ResumeRover(const std::string& mount, const EdgeWaiter& waiter, bool bAttach) = 0;
};

struct EdgeConfig {
    std::vector<EdgeOrigin> arrOrigins;
    std::string strUser;  // the edge's account at the origins
    std::string strKey;
    std::string strTlsCa; // CA file for TLS origins; empty: the system's store
    int nTimeoutMs = 5000;  // connect, answer, longest silence of a stream
    int nWaitMs = 10000;    // longest wait of a rover for a relay that connects
    int nGapMaxMs = 30000;  // a relay whose origins all fail this long drops its rovers
    int nPauseMs = 1000;    // after every origin of a mountpoint failed in a row
    std::function<int()> fnLingerS;  // read whenever needed; null: 60
    std::function<int()> fnRefreshS; // null: 60
};

class CEdgeRelays {
public:
    explicit CEdgeRelays(IEdgeHost& host);
    ~CEdgeRelays();
    CEdgeRelays(const CEdgeRelays&) = delete;
    CEdgeRelays& operator=(const CEdgeRelays&) = delete;

    // Starts the table thread (a config without origins starts nothing). Stops a previous run.
    void Start(EdgeConfig config);
    // Ends every relay (their sources go back to the host, their waiting rovers are answered)
    // and the table thread, and waits for all of them.
    void Stop();
    bool Enabled() const;

    // The union of the origins' tables, in origin order (shared, never changed: a refresh
    // replaces it whole).
    std::shared_ptr<const std::vector<OriginMount>> Table() const;
    // Whether an origin lists mount, or a relay of it runs.
    bool Lists(std::string_view mount) const;
    // A rover for mount: false when mount is no origin's (nothing is kept). Otherwise the waiter
    // is kept, a relay of mount is started when none runs, and the host's ResumeRover follows
    // within the wait on a relay thread.
    bool Demand(const std::string& mount, const EdgeWaiter& waiter);
    // Starts a relay of mount when none runs, without a rover of its own (a nearest-base rover
    // joins it once it streams); it ends LINGER seconds after it streams without rovers. False
    // when mount is no origin's.
    bool Warm(const std::string& mount);
    // The engine removed a source registered under key (it may be none of ours, or the source
    // of an earlier relay of the same name: the relay checks its own).
    void SourceRemoved(const std::string& key);
    // Mountpoints with a relay thread, sorted.
    std::vector<std::string> RunningRelays() const;

private:
    struct Relay;
    enum class Step { Lost, End };

    bool _Demand(const std::string& mount, const EdgeWaiter* waiter);
    void _TableThread();
    // One fetch of origin i; false (with *pNote) when it gave no usable table.
    bool _Fetch(std::size_t i, std::vector<OriginMount>* pMounts, std::string* pNote);
    void _RebuildUnion(); // m_lock held
    void _RelayThread(std::shared_ptr<Relay> relay);
    Step _Session(Relay& r, std::size_t origin);
    // Between every wait: waiting rovers, keep-alive, linger. True when the relay must end.
    bool _Tick(Relay& r);
    std::vector<std::size_t> _OriginsOf(const std::string& mount) const;
    // Waits up to ms for a wake of r (or the table thread's when r is null).
    void _Sleep(Relay* r, int ms);
    int _Linger() const;

    IEdgeHost& m_host;
    EdgeConfig m_config; // set by Start before any thread runs; read-only while they run

    mutable std::mutex m_lock;
    std::condition_variable m_cvEnded;
    bool m_bRunning = false;                                   // m_lock
    std::vector<std::vector<OriginMount>> m_arrOriginTables;   // m_lock: last good table per origin
    std::shared_ptr<const std::vector<OriginMount>> m_pUnion;  // m_lock
    std::unordered_map<std::string, std::vector<std::size_t>> m_mapListing; // m_lock
    std::map<std::string, std::shared_ptr<Relay>> m_mapRelays; // m_lock
    int m_nThreads = 0;                                        // m_lock: relay threads alive

    std::atomic<bool> m_bStop{false};
    int m_nTableWakeFd = -1;
    std::thread m_tableThread;
};

#endif
