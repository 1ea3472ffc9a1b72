// Shared pieces of the engine tests: a recording main window, loopback client sockets and a
// running engine on an ephemeral port with a temporary home and working directory, serving the
// real NTRIP service. Connections that do not open with an NTRIP request are echoed, so that a
// test can drive the engine's send buffers and removal on a connection of its own.
#ifndef CORVANE_TESTS_ENGINE_ENGINEHARNESS_H
#define CORVANE_TESTS_ENGINE_ENGINEHARNESS_H

#include "caster/base/AsciiCase.h"
#include "caster/engine/CCasterServer.h"
#include "caster/engine/EngineTestAccess.h"
#include "caster/ntrip/CNtripService.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct Note {
    unsigned m_nMessage;
    int64_t m_nParam;
    std::optional<std::string> m_text;
};

// The NTRIP service, with every connection that does not begin with an NTRIP request echoed.
class CEchoOrNtripService : public CNtripService {
public:
    void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) override {
        std::string_view data(io->m_szBuffer, io->m_nLastBytes);
        bool ntrip = ctx->m_nKind.load() != KIND_NONE || StartsWithNoCase(data, "SOURCE ") ||
                     StartsWithNoCase(data, "GET ") || StartsWithNoCase(data, "POST ");
        if (ntrip) {
            CNtripService::OnReceive(server, ctx, io);
            return;
        }
        server.QueuedSend(ctx, server.SendIoOf(ctx), data.data(), int(data.size()));
        server.PostRecv(io);
    }
};

// Records every notification; the console switch is on so server messages arrive as log lines.
class CRecordingWindow : public IMainWindow {
public:
    void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_arrNotes.push_back({message, wParam, std::move(text)});
    }
    void ConnectionDeleted(_PER_SOCKET_CONTEXT* ctx) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_arrDeleted.push_back(ctx);
        _PER_SOCKET_CONTEXT* expected = ctx;
        m_pSelected.compare_exchange_strong(expected, nullptr);
    }
    _PER_SOCKET_CONTEXT* SelectedConnection() const override { return m_pSelected.load(); }
    bool LogConsoleOn() const override { return true; }
    bool DetailOn() const override { return false; }
    bool OpenSourceTableOn() const override { return false; }

    std::vector<Note> Notes() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_arrNotes;
    }
    bool HasNote(unsigned message, int64_t param, const std::optional<std::string>& text) {
        for (const Note& n : Notes())
            if (n.m_nMessage == message && n.m_nParam == param && n.m_text == text) return true;
        return false;
    }
    bool HasLogLine(const std::string& text) { return HasNote(WM_LOG_LINE, 0, text); }
    size_t DeletedCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_arrDeleted.size();
    }

    std::atomic<_PER_SOCKET_CONTEXT*> m_pSelected{nullptr};

private:
    std::mutex m_lock;
    std::vector<Note> m_arrNotes;
    std::vector<_PER_SOCKET_CONTEXT*> m_arrDeleted;
};

// The engine tests wait at most 10 s by default.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
    return corvanetest::WaitUntil(pred, ms);
}
using corvanetest::CPeer;

inline const char* kAccountKey = "KEY12345";
inline const char* kMount = "M@KEY12345";
inline const char* kUserKey = "alice@KEY12345";
inline const std::string kIcyOk = "ICY 200 OK\r\n";
// The requests of a source of kMount and of a client of it (NTRIP 1.0).
inline const std::string kSourceRequest = "SOURCE alice@KEY12345 /M\r\nSource-Agent: NTRIP test\r\n\r\n";
inline const std::string kClientRequest =
    "GET /M HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic YWxpY2U6S0VZMTIzNDU=\r\n\r\n";

// A running engine on 127.0.0.1 with the NTRIP service and one account (kAccountKey, limits
// 1000 clients, so that clients whose removal is still under way never meet the limit, and 10
// mountpoints).
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-engine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strDir = tmpl;
        std::ofstream(m_strDir + "/lic.dat") << "00001 alice " << kAccountKey << " x 0 1000 10 d\r\n";
        m_pServer = std::make_unique<CCasterServer>(&m_window);
        m_service.SetHomeDir(m_strDir);
        m_service.SetWorkDir(m_strDir);
        m_service.Attach(*m_pServer, &m_window);
        m_pServer->m_nPort = 0;
        m_pServer->m_strBindAddress = "127.0.0.1";
        m_pServer->m_nWorkerCount = 4;
        corvanetest::ApplyTestBackend(*m_pServer);
        m_pServer->SetLogHook([this](int code, const std::string& text) {
            std::lock_guard<std::mutex> g(m_logLock);
            m_arrLog.emplace_back(code, text);
        });
        Customise(*m_pServer);
        ASSERT_TRUE(m_pServer->Start());
        m_nPort = m_pServer->BoundPort();
        ASSERT_GT(m_nPort, 0);
    }
    void TearDown() override {
        m_pServer.reset();
        std::filesystem::remove_all(m_strDir);
    }
    virtual void Customise(CCasterServer&) {}

    bool Logged(int code, const std::string& text) {
        std::lock_guard<std::mutex> g(m_logLock);
        for (auto& [c, t] : m_arrLog)
            if (c == code && t == text) return true;
        return false;
    }

    // The unclassified context of a peer.
    _PER_SOCKET_CONTEXT* Connection(const CPeer& peer) {
        return CEngineTestAccess::ConnectionByPeerPort(*m_pServer, peer.LocalPort());
    }
    // A peer that has become the source of kMount.
    std::unique_ptr<CPeer> Source() {
        auto p = std::make_unique<CPeer>(m_nPort);
        EXPECT_TRUE(p->Send(kSourceRequest));
        EXPECT_EQ(p->Read(kIcyOk.size()), kIcyOk);
        return p;
    }
    std::unique_ptr<CPeer> Client() {
        auto p = std::make_unique<CPeer>(m_nPort);
        EXPECT_TRUE(p->Send(kClientRequest));
        EXPECT_EQ(p->Read(kIcyOk.size()), kIcyOk);
        return p;
    }
    int OnlineClients() { return m_service.AccountClients(kAccountKey); }
    int MountedSources() { return m_service.AccountSources(kAccountKey); }

    CRecordingWindow m_window;
    CEchoOrNtripService m_service;
    std::unique_ptr<CCasterServer> m_pServer;
    std::string m_strDir;
    int m_nPort = 0;
    std::mutex m_logLock;
    std::vector<std::pair<int, std::string>> m_arrLog;
};

#endif
