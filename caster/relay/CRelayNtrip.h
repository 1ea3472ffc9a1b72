/* The relay window object: owner of the relay table for the whole life of the engine object,
 * the object that relay worker threads reach through the process-wide pointer Instance(), and
 * the place where relay workers are started and stopped.
 *
 * Threads: constructed and destroyed by the owner of the engine object; Load, StartAll and
 * StopAll run on the thread that starts or stops the engine; Start and Stop on the relay window's
 * thread; Instance(), Table() and RunningWorkers() on any thread. Workers (CRelayWorker) run on
 * threads of their own and sign off through _WorkerEnded.
 *
 * Locks:
 * - the table locks itself (RelayTable.h); none of the methods here is called with it held.
 * - m_workersLock guards m_setWorkers, m_pHost and m_options. It is a leaf lock: it may be taken
 *   while the table's lock is held (Start launches a worker inside the table's exclusive
 *   section), and nothing is taken while it is held.
 * s_pInstance is atomic.
 *
 * Worker lifetime: a worker is running from Start until it has cleared its definition's worker
 * field and signed off. The destructor stops every worker and waits for all of them, because they
 * use the table and the host; the host's owner calls StopAllAndWait itself when the host goes
 * away first. */
#ifndef CORVANE_RELAY_CRELAYNTRIP_H
#define CORVANE_RELAY_CRELAYNTRIP_H

#include "CRelayWorker.h"
#include "RelayHost.h"
#include "RelayTable.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

class CRelayNtrip {
public:
    // strDirectory: where relaymnt.dat lives; "" is the process's working directory. The object
    // becomes the process-wide instance at once, so that a worker started from the relay window
    // finds it even when the engine has never been started (and thus never loaded).
    explicit CRelayNtrip(std::string strDirectory = "");
    ~CRelayNtrip();
    CRelayNtrip(const CRelayNtrip&) = delete;
    CRelayNtrip& operator=(const CRelayNtrip&) = delete;

    RelayTable& Table() { return m_table; }
    const RelayTable& Table() const { return m_table; }

    // Makes this the process-wide instance and loads the table (RelayTable::Load). Called by the
    // engine's Start after the listening socket is ready and before StartAll.
    int Load(RelayLoadReport* pReport = nullptr);

    // The caster services the workers use; set before the first Start. A worker keeps the host
    // it was started with.
    void SetHost(IRelayHost* pHost);
    // Times of workers started from now on (tests shrink them).
    void SetOptions(RelayWorkerOptions options);

    // Starts the worker of key: control 0, Status "Start", a new worker thread. RELAY_UNKNOWN for
    // an unknown key; RELAY_RUNNING when its worker runs (the relay window then shows "The mount
    // have already be started."); RELAY_NO_HOST before SetHost; RELAY_NO_THREAD when no thread
    // can be started (Status "Stop").
    int Start(const std::string& key);

    // Starts a worker for every definition, in key order, that has none running. Called by the
    // engine's Start right after Load. Returns the number started.
    int StartAll();

    // Asks the worker of key to stop (control -1) and wakes it; it ends on its own within one
    // pass and writes Status "Stop". False for an unknown key.
    bool Stop(const std::string& key);

    // Asks every worker to stop, then waits for them in steps of nStopAllStepMs: at most
    // nStopAllSteps steps when the table holds definitions, one when it is empty, returning as
    // soon as none runs. True when none runs any more. Called first by the engine's Stop.
    bool StopAll();

    // StopAll without a bound on the wait: returns only when no worker runs.
    void StopAllAndWait();

    // Workers whose threads have not ended yet.
    std::size_t RunningWorkers() const;

    // The process-wide relay window object, or null when none exists.
    static CRelayNtrip* Instance() { return s_pInstance.load(std::memory_order_acquire); }

private:
    friend class CRelayWorker;

    // Under the table's exclusive lock: sets control and Status and launches a worker for def.
    int _Launch(const std::string& key, RelayDefinition& def);
    // Sets control -1 everywhere and wakes every live worker.
    void _RequestStopAll();
    // Called by a worker as the last thing it does; this object may be destroyed right after.
    void _WorkerEnded(CRelayWorker* pWorker);

    RelayTable m_table;

    mutable std::mutex m_workersLock;
    std::condition_variable m_cvWorkers;  // signalled when a worker signs off
    std::set<CRelayWorker*> m_setWorkers; // m_workersLock: live workers (owned by their threads)
    IRelayHost* m_pHost = nullptr;        // m_workersLock
    RelayWorkerOptions m_options;         // m_workersLock

    static std::atomic<CRelayNtrip*> s_pInstance;
};

#endif
