// How a connection leaves the caster: removal from the tables in a fixed order (mountpoint
// table, account counters, statistics record, main window), then the garbage list, where the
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
            m_mapGarbage[ctx] = ctx;
            // Read while the context is certainly alive: once the lock is released only the
            // garbage delay keeps it so.
            relay = ctx->m_bRelay;
            if (relay) relayKey = ctx->m_strMount;
        }
    }
    if (relay) m_relay.Table().RequestReconnect(relayKey);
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
    int kind = ctx->m_nKind.load();
    if (kind == KIND_SOURCE) {
        std::unique_lock<std::shared_mutex> main(m_mainLock, std::defer_lock);
        if (!mainLockHeld) main.lock();
        _PER_SOCKET_CONTEXT* source = nullptr;
        auto it = m_mapMounts.find(ctx->m_strMount);
        if (it != m_mapMounts.end() && it->second == ctx) source = ctx;
        if (!mainLockHeld) m_mapConnections.erase(ctx);
        if (source) {
            {
                std::unique_lock<std::shared_mutex> c(source->m_lock);
                for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
                    // Clients attach only to mountpoints of their own account (relay traffic all
                    // counts under the relay account), so this is the clients' account.
                    if (MoveToGarbage(client, false) == 0 && !source->m_strAccountKey.empty())
                        m_accounts.ReleaseClient(source->m_strAccountKey);
                }
                int online = _AccountClients(source->m_strAccountKey);
                source->m_arrClients.clear();
                Notify(WM_ACCOUNT_CLIENTS, online, ctx->m_strUserKey);
                if (source->m_pStatNode && source->m_pStatNode->BEGIN != 0)
                    m_stats.EndOnline(source->m_pStatNode, true);
            }
            Log(222, "Remove put client. %d", source->m_nPeerPort);
            it->second = nullptr;
        }
        if (main.owns_lock()) main.unlock();
        if (source) Notify(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, ctx->m_strMount);
        if (MoveToGarbage(ctx, !mainLockHeld) == 0 && source) {
            std::unique_lock<std::shared_mutex> g(m_mainLock, std::defer_lock);
            if (!mainLockHeld) g.lock();
            m_accounts.ReleaseSource(ctx->m_strAccountKey);
            Notify(WM_ACCOUNT_MOUNTS, _AccountSources(ctx->m_strAccountKey), ctx->m_strUserKey);
        }
        return;
    }
    if (kind == KIND_CLIENT) {
        {
            std::shared_lock<std::shared_mutex> main(m_mainLock, std::defer_lock);
            if (!mainLockHeld) main.lock();
            auto it = m_mapMounts.find(ctx->m_strMount);
            if (it != m_mapMounts.end() && it->second) {
                _PER_SOCKET_CONTEXT* source = it->second;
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
        std::string label = _Label(ctx);
        Log(223, "Remove get client. %s", label.c_str());
        if (MoveToGarbage(ctx, !mainLockHeld) == 0) {
            std::unique_lock<std::shared_mutex> g(m_mainLock, std::defer_lock);
            if (!mainLockHeld) g.lock();
            if (!ctx->m_strAccountKey.empty()) m_accounts.ReleaseClient(ctx->m_strAccountKey);
            int online = _AccountClients(ctx->m_strAccountKey);
            Notify(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED, label);
            Notify(WM_ACCOUNT_CLIENTS, online, ctx->m_strUserKey);
        }
        return;
    }
    MoveToGarbage(ctx, !mainLockHeld);
}

void CCasterServer::RemoveAllMounts() {
    {
        std::unique_lock<std::shared_mutex> g(m_mainLock);
        for (auto& [key, source] : m_mapMounts) {
            if (!source) continue;
            m_mapConnections.erase(source);
            {
                std::unique_lock<std::shared_mutex> c(source->m_lock);
                for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
                    if (MoveToGarbage(client, false) == 0 && !source->m_strAccountKey.empty())
                        m_accounts.ReleaseClient(source->m_strAccountKey);
                }
                source->m_arrClients.clear();
                if (source->m_pStatNode && source->m_pStatNode->BEGIN != 0)
                    m_stats.EndOnline(source->m_pStatNode, false);
            }
            MoveToGarbage(source, false);
            source = nullptr;
        }
    }
    Notify(WM_CONNECTION_LIST, LIST_SOURCE_REMOVED, std::nullopt);
    Notify(WM_ACCOUNT_CLIENTS, 0, std::nullopt);
}

// Connections that are neither sources nor clients are removed at stop as well, so that no
// context outlives the completion port it is tied to.
void CCasterServer::_RemoveAllConnections() {
    std::unique_lock<std::shared_mutex> g(m_mainLock);
    for (auto& [ctx, same] : m_mapConnections)
        MoveToGarbage(ctx, false);
    m_mapConnections.clear();
}

void CCasterServer::RecycleGarbage(uint64_t now) {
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
        Log(222, "gabage recycle(%" PRId64 ",%" PRId64 "). %x %s:%d", int64_t(now), int64_t(removed),
            unsigned(ctx->m_nId), ctx->m_szPeerIp, ctx->m_nPeerPort);
        it = m_mapGarbage.erase(it);
        _ReleaseContext(ctx);
    }
}

void CCasterServer::_ReleaseContext(_PER_SOCKET_CONTEXT* ctx) {
    // The window is told before the context is freed; it must not take engine locks for it
    // (the garbage lock may be held here).
    IMainWindow* w = MainWindow();
    if (w && w->SelectedConnection() == ctx) w->ConnectionDeleted(ctx);
    if (ctx == m_pListenContext.load()) Log(777, "Listen socket was closed!");
    if (ctx->m_Socket.load() != INVALID_SOCKET) {
        _CloseSocket(ctx, false);
        Log(569, "The socket is not close when delete. (%s)", ctx->m_strAccountKey.c_str());
    }
    _FreeContext(ctx);
}

size_t CCasterServer::GarbageSize() {
    std::shared_lock<std::shared_mutex> g(m_garbageLock);
    return m_mapGarbage.size();
}
