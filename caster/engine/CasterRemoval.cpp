// How a connection leaves the caster: removal from the tables in a fixed order (mountpoint
// table, then the service's hooks for account counters, statistics record and window), then the garbage list, where the
// context waits more than the garbage delay before it is released, so that no completion can
// arrive for freed memory.
//
// A context is removed at most once: it enters the garbage list once, and a later removal of
// the same context (a second failing completion, the idle rule racing a disconnect) only
// refreshes its removal time. A removal never touches a table entry that now belongs to
// another context (a source that has reconnected under the same key).
#include "CCasterServer.h"

#include <cinttypes>

int CCasterServer::MoveToGarbage(_PER_SOCKET_CONTEXT* ctx, bool eraseFromConnectionSet, bool abortive) {
    if (eraseFromConnectionSet) {
        std::unique_lock<std::shared_mutex> g(m_mainLock);
        m_mapConnections.erase(ctx);
    }
    int result = 0;
    bool relay = false;
    std::string relayKey;
    {
        std::unique_lock<std::shared_mutex> g(m_garbageLock);
        ctx->m_tLastActivity.store(TickNow());
        if (m_mapGarbage.count(ctx)) {
            result = -1;
        } else {
            _CloseSocket(ctx, abortive); // pending operations complete as cancelled
            // Nothing new can be posted now; the buffers go back to the pool once the pending
            // operations' completions have been handled, long before the context is released.
            ctx->RetireBuffers();
            m_mapGarbage[ctx] = ctx;
            // Read while the context is certainly alive: once the lock is released only the
            // garbage delay keeps it so.
            relay = ctx->m_bDetached;
            if (relay) relayKey = ctx->m_strMount;
        }
    }
    if (result == 0) _SettleRequest(ctx);
    if (relay) {
        if (ICasterEvents* events = m_pEvents.load()) events->OnRelayRemoved(relayKey);
    }
    return result;
}

void CCasterServer::_RemoveContext(_PER_SOCKET_CONTEXT* ctx) {
    _RemoveImpl(ctx, false);
}

void CCasterServer::_RemoveContextLocked(_PER_SOCKET_CONTEXT* ctx) {
    _RemoveImpl(ctx, true);
}

void CCasterServer::_RemoveImpl(_PER_SOCKET_CONTEXT* ctx, bool mainLockHeld) {
    {
        std::unique_lock<std::shared_mutex> g(m_garbageLock);
        if (m_mapGarbage.count(ctx)) {
            ctx->m_tLastActivity.store(TickNow());
            return;
        }
    }
    ICasterEvents* events = m_pEvents.load();
    int kind = ctx->m_nKind.load();
    if (kind == KIND_SOURCE) {
        std::unique_lock<std::shared_mutex> main(m_mainLock, std::defer_lock);
        if (!mainLockHeld) main.lock();
        _PER_SOCKET_CONTEXT* source = nullptr;
        auto it = m_mapMounts.find(ctx->m_strMount);
        if (it != m_mapMounts.end() && it->second == ctx) source = ctx;
        if (!mainLockHeld) m_mapConnections.erase(ctx);
        if (source) {
            // Movable clients outlive their source: they go where they were moving, or park.
            std::vector<_PER_SOCKET_CONTEXT*> movable;
            {
                std::unique_lock<std::shared_mutex> c(source->m_lock);
                int counted = 0;
                for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
                    if (client->m_bMovable)
                        movable.push_back(client);
                    else if (MoveToGarbage(client, false) == 0)
                        ++counted;
                }
                source->m_arrClients.clear();
                if (events) events->OnSourceLeaving(source, counted, true);
            }
            Log(222, "Remove put client. %d", source->m_nPeerPort);
            it->second = nullptr;
            for (_PER_SOCKET_CONTEXT* client : movable) {
                const int32_t state = client->m_nMove.load();
                _PlaceMovedLocked(client, state == MOVE_LEAVING || state == MOVE_DETACHED ? client->m_strMoveTo
                                                                                        : std::string());
            }
        }
        if (main.owns_lock()) main.unlock();
        bool first = MoveToGarbage(ctx, !mainLockHeld) == 0;
        if (source && events) {
            std::unique_lock<std::shared_mutex> g(m_mainLock, std::defer_lock);
            if (!mainLockHeld) g.lock();
            events->OnSourceRemoved(ctx, first);
        }
        return;
    }
    if (kind == KIND_CLIENT) {
        {
            std::shared_lock<std::shared_mutex> main(m_mainLock, std::defer_lock);
            if (!mainLockHeld) main.lock();
            _PER_SOCKET_CONTEXT* source = nullptr;
            if (ctx->m_bMovable) {
                source = ctx->m_pFollowed;
            } else if (auto it = m_mapMounts.find(ctx->m_strMount); it != m_mapMounts.end()) {
                source = it->second;
            }
            if (source) {
                std::unique_lock<std::shared_mutex> c(source->m_lock);
                auto& arr = source->m_arrClients;
                for (auto ci = arr.begin(); ci != arr.end(); ++ci) {
                    if (*ci == ctx) {
                        arr.erase(ci); // keeps the order of the others
                        break;
                    }
                }
            }
        }
        // The window's label keeps the key (it names the tree item); the log line does not.
        std::string label = _Label(ctx);
        Log(223, "Remove get client. %s", _LogLabel(ctx).c_str());
        if (MoveToGarbage(ctx, !mainLockHeld) == 0 && events) {
            std::unique_lock<std::shared_mutex> g(m_mainLock, std::defer_lock);
            if (!mainLockHeld) g.lock();
            events->OnClientRemoved(ctx, label);
        }
        return;
    }
    MoveToGarbage(ctx, !mainLockHeld);
}

void CCasterServer::RemoveAllMounts() {
    ICasterEvents* events = m_pEvents.load();
    {
        std::unique_lock<std::shared_mutex> g(m_mainLock);
        for (auto& [key, source] : m_mapMounts) {
            if (!source) continue;
            m_mapConnections.erase(source);
            {
                std::unique_lock<std::shared_mutex> c(source->m_lock);
                int counted = 0;
                for (_PER_SOCKET_CONTEXT* client : source->m_arrClients)
                    if (MoveToGarbage(client, false) == 0) ++counted;
                source->m_arrClients.clear();
                if (events) events->OnSourceLeaving(source, counted, false);
            }
            MoveToGarbage(source, false);
            source = nullptr;
        }
    }
    if (events) events->OnAllSourcesRemoved();
}

// Connections that are neither sources nor clients are removed at stop as well, so that no
// context outlives the completion port it is tied to.
void CCasterServer::_RemoveAllConnections() {
    std::unique_lock<std::shared_mutex> g(m_mainLock);
    for (auto& [ctx, same] : m_mapConnections)
        MoveToGarbage(ctx, false);
    m_mapConnections.clear();
}

size_t CCasterServer::RecycleGarbage(uint64_t now) {
    size_t released = 0;
    for (auto it = m_mapGarbage.begin(); it != m_mapGarbage.end();) {
        _PER_SOCKET_CONTEXT* ctx = it->first;
        uint64_t removed = ctx->m_tLastActivity.load();
        // A removal time after now (a late completion refreshed it since now was read) means the
        // context is still in use: it is not old.
        bool old = now == 0 || (now >= removed && now - removed > m_timings.m_nGarbageMs);
        if (!old) {
            ++it;
            continue;
        }
        if (!ctx->m_bQuietLog)
            Log(222, "gabage recycle(%" PRId64 ",%" PRId64 "). %x %s:%d", int64_t(now), int64_t(removed),
                unsigned(ctx->m_nId), ctx->m_szPeerIp, ctx->m_nPeerPort);
        it = m_mapGarbage.erase(it);
        _ReleaseContext(ctx);
        ++released;
    }
    return released;
}

void CCasterServer::_ReleaseContext(_PER_SOCKET_CONTEXT* ctx) {
    // The window is told before the context is freed; it must not take engine locks for it
    // (the garbage lock may be held here).
    IEngineWindow* w = Window();
    if (w && w->SelectedConnection() == ctx) w->ConnectionDeleted(ctx);
    if (_IsListener(ctx)) Log(777, "Listen socket was closed!");
    if (ctx->m_Socket.load() != INVALID_SOCKET) {
        _CloseSocket(ctx, false);
        Log(569, "The socket is not close when delete. (%s)", _UserLogName(ctx).c_str());
    }
    _FreeContext(ctx);
}

size_t CCasterServer::GarbageSize() {
    std::shared_lock<std::shared_mutex> g(m_garbageLock);
    return m_mapGarbage.size();
}
