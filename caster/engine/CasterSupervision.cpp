// The supervision thread: it keeps the caster healthy while it runs unattended. Once a pass
// (a second by default) it releases removed connections after their grace time, lets the
// service do its periodic work (statistics flushes), closes sources that stopped sending and connections
// that never became a source or a client, restarts the engine when the accept path failed, and
// signals the heartbeat. It runs from the construction of the server to its destruction,
// whether or not the engine is started, and never ends on an error.
#include "CCasterServer.h"

#include <malloc.h>

#include <ctime>
#include <vector>

// The program may run on jemalloc, which answers this (the sanitizer builds and libraries
// linked without it do not: the symbol is then null).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace {

std::atomic<CHeartbeat*> g_pHeartbeat{nullptr};

// True when the activity tick `last` lies `limit` ms or more before `now`. A tick taken after
// `now` (the connection was active during the pass) is never old.
bool OlderThan(uint64_t last, uint64_t now, uint64_t limit) {
    return last <= now && now - last >= limit;
}

} // namespace

void SetHeartbeat(CHeartbeat* heartbeat) {
    g_pHeartbeat.store(heartbeat, std::memory_order_release);
}

CHeartbeat* TakeHeartbeat() {
    return g_pHeartbeat.exchange(nullptr, std::memory_order_acq_rel);
}

void SignalHeartbeat() {
    if (CHeartbeat* h = g_pHeartbeat.load(std::memory_order_acquire)) h->Signal();
}

void CCasterServer::WakeSupervision() {
    std::lock_guard<std::mutex> g(m_superviseLock);
    m_bSuperviseWoken = true;
    m_superviseWake.notify_all();
}

void CCasterServer::_SupervisionThread() {
    // The crash handler is process-wide on this system; the program installs it at start-up.
    bool restartPending = false;
    for (;;) {
        _SupervisionPass();
        m_nPasses.fetch_add(1, std::memory_order_release);
        if (m_bExitFlag.load(std::memory_order_acquire)) {
            // The destructor has stopped the engine: the service's last word (final flush).
            if (ICasterEvents* events = m_pEvents.load()) events->OnSupervise(true);
            break;
        }
        // Restart: Stop on this pass, Start on the next.
        if (m_bRestartFlag.load(std::memory_order_acquire)) {
            Stop();
            restartPending = true;
            m_bRestartFlag.store(false, std::memory_order_release);
        } else if (restartPending) {
            restartPending = false;
            if (!Start()) ServerMessage("Failed to restart the caster server.");
        }
        SignalHeartbeat();

        std::unique_lock<std::mutex> g(m_superviseLock);
        m_superviseWake.wait_for(g, std::chrono::milliseconds(m_supervision.m_nPassMs.load()),
                                 [this] { return m_bSuperviseWoken; });
        m_bSuperviseWoken = false;
    }
    std::lock_guard<std::mutex> g(m_superviseLock);
    m_bSuperviseDone = true;
    m_superviseWake.notify_all();
}

void CCasterServer::_SupervisionPass() {
    // 1. Garbage, alone under the garbage lock.
    uint64_t now;
    size_t released = 0;
    {
        std::unique_lock<std::shared_mutex> g(m_garbageLock);
        now = TickNow();
        if (now - m_tLastRecycle >= m_supervision.m_nRecycleMs.load() ||
            m_mapGarbage.size() > m_supervision.m_nRecycleBacklog.load()) {
            m_tLastRecycle = now;
            released = RecycleGarbage(now);
        }
    }
    // What a burst of connections took (their contexts now, their buffers earlier) goes back to
    // the system, not only to the allocator, so resident memory falls after the burst. The trim
    // walks the whole heap: at most once per recycle interval. Under jemalloc every arena's unused
    // pages are purged at once (it would give them back only after some seconds of disuse).
    if (released > 0 && now - m_tLastTrim >= m_supervision.m_nRecycleMs.load()) {
        m_tLastTrim = now;
        if (mallctl)
            mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0); // 4096: all arenas
        else
            malloc_trim(0);
    }

    // 2. The service's periodic work (statistics), with no engine lock held.
    if (ICasterEvents* events = m_pEvents.load()) events->OnSupervise(false);

    // 3. Detection under the shared lock; the exclusive lock only when something must go.
    const uint64_t suspendMs = m_supervision.m_nSuspendMs.load();
    const uint64_t idleMs = m_supervision.m_nIdleMs.load();
    const uint64_t requestMs = m_supervision.m_nRequestMs.load();
    // Idle, or past the request deadline without a completed request (any byte counts as
    // activity for the idle rule, so a trickle of bytes must not keep a connection forever).
    const uint64_t parkedMs = m_supervision.m_nParkedMs.load();
    auto expired = [&](const _PER_SOCKET_CONTEXT* c) {
        return OlderThan(c->m_tLastActivity.load(), now, idleMs) ||
               (c->m_bRequestPending.load() && OlderThan(c->m_tAccepted, now, requestMs)) ||
               (c->m_nMove.load() == MOVE_PARKED && OlderThan(c->m_tParked.load(), now, parkedMs));
    };
    bool suspended = false, idle = false;
    std::vector<_PER_SOCKET_CONTEXT*> waited; // past their wait, claimed here
    {
        std::shared_lock<std::shared_mutex> g(m_mainLock);
        for (const auto& [key, ctx] : m_mapConnections) {
            const uint64_t until = ctx->m_tWaitUntil.load();
            if (until != 0 && now >= until && ctx->m_tWaitUntil.exchange(0) != 0) waited.push_back(ctx);
        }
        for (const auto& [key, source] : m_mapMounts) {
            if (source && OlderThan(source->m_tLastActivity.load(), now, suspendMs)) {
                suspended = true;
                break;
            }
        }
        for (const auto& [key, ctx] : m_mapConnections) {
            if (expired(ctx)) {
                idle = true;
                break;
            }
        }
    }
    // Only this thread recycles the garbage list, so the claimed contexts live through the calls.
    if (IReceiveHandler* handler = m_pHandler.load())
        for (_PER_SOCKET_CONTEXT* ctx : waited)
            handler->OnWaitExpired(*this, ctx);
    if (!suspended && !idle) return;

    // 4. Removal under the main lock exclusive.
    std::unique_lock<std::shared_mutex> g(m_mainLock);
    if (suspended) {
        // Removal clears the table entry, so collect first and remove afterwards.
        std::vector<_PER_SOCKET_CONTEXT*> silent;
        for (const auto& [key, source] : m_mapMounts)
            if (source && OlderThan(source->m_tLastActivity.load(), now, suspendMs)) silent.push_back(source);
        for (_PER_SOCKET_CONTEXT* s : silent) {
            Log(333, "suspend [%s] %d was detected.", _MountLogName(s).c_str(),
                s->m_nPeerPort);
            m_mapConnections.erase(s);
            _RemoveContextLocked(s);
        }
    }
    if (idle) {
        for (auto it = m_mapConnections.begin(); it != m_mapConnections.end();) {
            _PER_SOCKET_CONTEXT* c = it->second;
            if (!expired(c)) {
                ++it;
                continue;
            }
            if (c->m_nMove.load() == MOVE_PARKED && OlderThan(c->m_tParked.load(), now, parkedMs))
                Log(333, "parked(%x) socket(%x) connect [%s] %d found no source in time.", unsigned(c->m_nId),
                    unsigned(c->m_Socket.load()), c->m_szPeerIp, c->m_nPeerPort);
            else if (OlderThan(c->m_tLastActivity.load(), now, idleMs))
                Log(333, "idle(%x) socket(%x) connect [%s] %d was detected.", unsigned(c->m_nId),
                    unsigned(c->m_Socket.load()), c->m_szPeerIp, c->m_nPeerPort);
            else
                Log(333, "request deadline(%x) socket(%x) connect [%s] %d was detected.", unsigned(c->m_nId),
                    unsigned(c->m_Socket.load()), c->m_szPeerIp, c->m_nPeerPort);
            it = m_mapConnections.erase(it);
            _RemoveContextLocked(c);
        }
    }
}
