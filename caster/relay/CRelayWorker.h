/* The worker of one running relay: connects to the remote caster as an NTRIP 1.0 client, asks
 * for the remote mountpoint (with a GGA sentence when the relay has a frequency), registers the
 * stream under the relay key through IRelayHost once the remote answers "ICY 200 OK" (a reply
 * that arrives in pieces is collected, bounded, until its first line ends), and feeds every
 * received block to the host. When the session ends, for whatever reason, the registered source
 * is handed back at once, so the key is free for the next attempt, a restart or a source. Progress
 * and failures, the end of a session included, are written as the definition's Status and
 * announced with the relay window's notification.
 *
 * Threads: Run is the body of the worker's own thread (started by CRelayNtrip, detached). Wake
 * may be called from any thread, with any lock held (it only writes to an eventfd).
 *
 * Locks: the worker takes the relay table's lock only for short sections (copying its
 * parameters, reading control, writing Status and the worker field) and calls the host and every
 * socket function without it. It holds no pointer into the table between sections: every access
 * finds the definition again by the relay key.
 *
 * Waits: the connect, the wait for the first reply, every receive and the pause between attempts
 * are bounded (RelayWorkerOptions) and all of them end at once when Wake is called; after a wake
 * the worker reads control, so a stop request is seen within one pass whatever the remote caster
 * does (silent, trickling a byte now and then, or streaming). Only the host-name lookup cannot be
 * cut short. */
#ifndef CORVANE_RELAY_CRELAYWORKER_H
#define CORVANE_RELAY_CRELAYWORKER_H

#include "CRelaySocket.h"
#include "RelayHost.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CRelayNtrip;
class RelayTable;

// Times of the relay workers; tests shrink them. Read once when a worker starts.
struct RelayWorkerOptions {
    int nPauseMs = 5000;                  // between a failed or ended connection and the next attempt
    int nWaitMs = 5000;                   // connect, first reply, each receive (no data: reconnect)
    int nSocketTimeoutMs = 6000;          // receive and send time-outs set on the socket
    int nStopAllStepMs = 500;             // Stop all looks for running workers this often
    int nStopAllSteps = 21;               // and at most this many times
    std::function<int64_t()> fnWallClock; // seconds since 1970 for the GGA time and schedule; null: time()
    RelayResolveFn fnResolve;             // host-name lookup; null: ResolveRelayHost
};

class CRelayWorker {
public:
    CRelayWorker(CRelayNtrip& owner, std::string strKey, IRelayHost& host, RelayWorkerOptions options);
    ~CRelayWorker();
    CRelayWorker(const CRelayWorker&) = delete;
    CRelayWorker& operator=(const CRelayWorker&) = delete;

    // Ends the worker's current wait (any thread, any lock held). The worker then reads control.
    void Wake();

    // The worker thread's body. Ends by clearing the definition's worker field (when it is still
    // this worker) and signing off with the owner; nothing escapes it.
    void Run();

    const std::string& Key() const { return m_strKey; }

private:
    // Connection parameters copied from the definition at each attempt.
    struct Params {
        std::string strHost;
        int32_t nPort = 0;
        std::string strUser;
        std::string strPassword;
        std::string strMount;
        std::string strLat;
        std::string strLng;
        std::string strHeight;
        std::string strFrequency;
        bool bTls = false;
        std::string strTlsCaFile;
    };

    enum Next { NEXT_ATTEMPT, NEXT_END };

    void _Run();
    Next _Attempt();
    Next _Relay(CRelaySocket& sock, const Params& params, int32_t nInterval);
    // A reply that is not "ICY 200 OK": its Status, then a pause, or the end on "Unauthorized".
    Next _Refused(std::string_view reply);
    // Pauses between attempts; NEXT_END (Status "Stop") when a stop request comes meanwhile.
    Next _Pause();

    int32_t _Control() const; // RELAY_CONTROL_STOP also when the definition is gone
    void _TakeReconnect(bool bNotify); // control 2 back to 0
    void _SetStatus(const std::string& strStatus);
    // Writes the last Status and clears the worker field in one section, then notifies.
    void _End(const std::string& strStatus);
    void _DrainWake();
    int64_t _Now() const;

    CRelayNtrip& m_owner;
    RelayTable& m_table;
    IRelayHost& m_host;
    const RelayWorkerOptions m_options;
    const std::string m_strKey;
    int m_nWakeFd = -1; // eventfd; -1 when none could be made (waits then run to their end)
};

#endif
