// A small stand-in for the NTRIP service that drives the engine over real sockets, for the
// engine's tests and the fan-out benchmark. The first block of a connection decides its role:
//   "SRC <key>\n"  the connection becomes the source of mountpoint key (AdmitSource); it gets
//                  "OK\r\n" and its later blocks are written to every attached client;
//   "CLI <key>\n"  the connection is attached as a client of key's source and gets "OK\r\n"
//                  ("NO\r\n" and closed when there is no source);
//   anything else  is echoed back (and every later block too).
// Runs on completion workers; identities and account keys come from key's part after "@".
#ifndef CORVANE_TESTS_ENGINE_FANOUTHANDLER_H
#define CORVANE_TESTS_ENGINE_FANOUTHANDLER_H

#include "caster/engine/CCasterServer.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

class CFanoutHandler : public IReceiveHandler {
public:
    void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) override {
        const char* data = io->m_szBuffer;
        const int n = int(io->m_nLastBytes);
        if (ctx->m_nKind.load() == KIND_SOURCE) {
            FanOut(server, ctx, data, n);
            server.PostRecv(io);
            return;
        }
        if (ctx->m_nKind.load() == KIND_NONE && ctx->m_nNtripVersion == 0) {
            ctx->m_nNtripVersion = 1;
            std::string first(data, size_t(n));
            if (first.rfind("SRC ", 0) == 0 || first.rfind("CLI ", 0) == 0) {
                std::string key = first.substr(4, first.find('\n') - 4);
                std::string account = key.substr(key.find('@') + 1);
                ctx->m_strMount = key;
                ctx->m_strAccountKey = account;
                ctx->m_strUserKey = "user@" + account;
                if (first[0] == 'S')
                    Source(server, ctx, io, key);
                else
                    Client(server, ctx, io, key);
                return;
            }
        }
        server.QueuedSend(ctx, server.SendIoOf(ctx), data, n);
        server.PostRecv(io);
    }

    // The fan-out: every client gets the block in its own buffer; a client whose send failed is
    // removed after the walk (with the source's lock released).
    static void FanOut(CCasterServer& server, _PER_SOCKET_CONTEXT* source, const char* data, int n) {
        bool failed = false;
        {
            std::shared_lock<std::shared_mutex> g(source->m_lock);
            for (_PER_SOCKET_CONTEXT* client : source->m_arrClients) {
                if (!server.QueuedSend(client, client->m_pSendIo, data, n)) failed = true;
            }
        }
        if (!failed) return;
        std::unique_lock<std::shared_mutex> main(server.m_mainLock);
        std::vector<_PER_SOCKET_CONTEXT*> dead;
        {
            std::shared_lock<std::shared_mutex> g(source->m_lock);
            for (_PER_SOCKET_CONTEXT* client : source->m_arrClients)
                if (client->m_bSendFailed.load()) dead.push_back(client);
        }
        for (_PER_SOCKET_CONTEXT* client : dead)
            server._RemoveContextLocked(client);
    }

private:
    static void Source(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                       const std::string& key) {
        int count = 0;
        if (server.AdmitSource(key, ctx, &count) != 0) {
            ctx->m_bCloseAfterSend.store(1);
            server.TextResponse(ctx, "NO\r\n");
            return;
        }
        server.Notify(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, key + "(user)");
        server.Notify(WM_ACCOUNT_MOUNTS, count, ctx->m_strUserKey);
        // The receive is re-posted by the completion of this reply.
        ctx->m_pResumeRecvIo = io;
        server.TextResponse(ctx, "OK\r\n");
    }

    static void Client(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io,
                       const std::string& key) {
        _PER_IO_CONTEXT* send = server.SendIoOf(ctx);
        int count = 0;
        bool attached = false;
        {
            std::unique_lock<std::shared_mutex> main(server.m_mainLock);
            auto it = server.m_mapMounts.find(key);
            if (it != server.m_mapMounts.end() && it->second &&
                server.m_accounts.AdmitClient(ctx->m_strAccountKey, &count) == 0) {
                ctx->m_nKind.store(KIND_CLIENT);
                ctx->m_pResumeRecvIo = io;
                // The reply is queued and the client joins the array under the source's lock, so
                // the reply goes out before any block, and a peer that has read the reply is
                // sure to get every block the source sends from then on.
                std::unique_lock<std::shared_mutex> c(it->second->m_lock);
                server.QueuedSend(ctx, send, "OK\r\n", 4);
                it->second->m_arrClients.push_back(ctx);
                server.m_mapConnections.erase(ctx);
                attached = true;
            }
        }
        if (!attached) {
            ctx->m_bCloseAfterSend.store(1);
            server.TextResponse(ctx, "NO\r\n");
            return;
        }
        char label[64];
        snprintf(label, sizeof(label), ":%s(%d)", ctx->m_szPeerIp, ctx->m_nPeerPort);
        server.Notify(WM_CONNECTION_LIST, LIST_CLIENT_ADDED, key + label);
        server.Notify(WM_ACCOUNT_CLIENTS, count, ctx->m_strUserKey);
        server.PostRecv(io);
    }
};

#endif
