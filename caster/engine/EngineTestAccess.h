// The engine's tables as its own tests see them. Only tests include this: it lets them check and
// stage what the narrow interface hides (a context in the garbage list, a source entered without
// a connection, every lock held at once) without any other code naming a table or a lock.
#ifndef CORVANE_CASTER_ENGINE_ENGINETESTACCESS_H
#define CORVANE_CASTER_ENGINE_ENGINETESTACCESS_H

#include "CCasterServer.h"

#include <mutex>
#include <shared_mutex>

class CEngineTestAccess {
public:
    // The unclassified connection whose peer port is port, or null (main lock shared).
    static _PER_SOCKET_CONTEXT* ConnectionByPeerPort(CCasterServer& s, int port) {
        std::shared_lock<std::shared_mutex> g(s.m_mainLock);
        for (auto& [ctx, same] : s.m_mapConnections)
            if (ctx->m_nPeerPort == port) return ctx;
        return nullptr;
    }
    static bool InGarbage(CCasterServer& s, _PER_SOCKET_CONTEXT* ctx) {
        std::shared_lock<std::shared_mutex> g(s.m_garbageLock);
        return s.m_mapGarbage.count(ctx) != 0;
    }
    static bool GarbageHasPeerPort(CCasterServer& s, int port) {
        std::shared_lock<std::shared_mutex> g(s.m_garbageLock);
        for (auto& [ctx, same] : s.m_mapGarbage)
            if (ctx->m_nPeerPort == port) return true;
        return false;
    }
    static int MoveToGarbage(CCasterServer& s, _PER_SOCKET_CONTEXT* ctx) { return s.MoveToGarbage(ctx, true); }
    // One recycle pass as the supervision thread runs it, at the given tick.
    static void Recycle(CCasterServer& s, uint64_t now) {
        std::unique_lock<std::shared_mutex> g(s.m_garbageLock);
        s.RecycleGarbage(now);
    }
    // Enters ctx as the source of key without admission (window tests with staged contexts).
    static void SetMount(CCasterServer& s, const std::string& key, _PER_SOCKET_CONTEXT* ctx) {
        std::unique_lock<std::shared_mutex> g(s.m_mainLock);
        s.m_mapMounts[key] = ctx;
    }
    static void EraseMount(CCasterServer& s, const std::string& key) {
        std::unique_lock<std::shared_mutex> g(s.m_mainLock);
        s.m_mapMounts.erase(key);
    }
    static void ClearMounts(CCasterServer& s) {
        std::unique_lock<std::shared_mutex> g(s.m_mainLock);
        s.m_mapMounts.clear();
    }
    static bool HasMountEntry(CCasterServer& s, const std::string& key) {
        std::shared_lock<std::shared_mutex> g(s.m_mainLock);
        return s.m_mapMounts.count(key) != 0;
    }
    // Holds the main lock, a source's client lock and the garbage lock exclusively, in the
    // engine's order, for as long as the object lives.
    class AllLocks {
    public:
        AllLocks(CCasterServer& s, _PER_SOCKET_CONTEXT* source)
            : m_main(s.m_mainLock), m_source(source->m_lock), m_garbage(s.m_garbageLock) {}
        void Release() {
            m_garbage.unlock();
            m_source.unlock();
            m_main.unlock();
        }

    private:
        std::unique_lock<std::shared_mutex> m_main, m_source, m_garbage;
    };
};

#endif
