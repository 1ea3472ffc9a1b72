// Shared pieces of the NTRIP service tests: a main window with switchable options that records
// notifications, blocking loopback peers, request builders, and a running engine with the NTRIP
// service on an ephemeral port, over a temporary home holding a handful of accounts.
#ifndef CORVANE_TESTS_NTRIP_NTRIPHARNESS_H
#define CORVANE_TESTS_NTRIP_NTRIPHARNESS_H

#include "caster/accounts/AccountKey.h"
#include "caster/engine/CCasterServer.h"
#include "caster/engine/EngineTestAccess.h"
#include "caster/ntrip/CNtripService.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace ntriptest {

struct Note {
    unsigned m_nMessage;
    int64_t m_nParam;
    std::optional<std::string> m_text;
};

class CTestWindow : public IMainWindow {
public:
    void PostNotify(unsigned message, int64_t wParam, std::optional<std::string> text) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_arrNotes.push_back({message, wParam, std::move(text)});
    }
    void ConnectionDeleted(_PER_SOCKET_CONTEXT*) override {}
    _PER_SOCKET_CONTEXT* SelectedConnection() const override {
        ++m_nSwitchReads;
        return nullptr;
    }
    bool LogConsoleOn() const override { return false; }
    bool DetailOn() const override {
        ++m_nSwitchReads;
        return m_bDetail.load();
    }
    bool OpenSourceTableOn() const override {
        ++m_nSwitchReads;
        return m_bOpen.load();
    }

    bool HasNote(unsigned message, int64_t param, const std::optional<std::string>& text) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Note& n : m_arrNotes)
            if (n.m_nMessage == message && n.m_nParam == param && n.m_text == text) return true;
        return false;
    }

    std::atomic<bool> m_bDetail{false};
    std::atomic<bool> m_bOpen{false};
    // Reads of the selection and the switches, by every thread.
    mutable std::atomic<int> m_nSwitchReads{0};

private:
    std::mutex m_lock;
    std::vector<Note> m_arrNotes;
};

using corvanetest::CPeer;
using corvanetest::WaitUntil;

// The Date line varies; replies are compared with it replaced by "Date:*".
inline std::string MaskDate(const std::string& reply) {
    static const std::regex date("Date:[^\r\n]*\r\n");
    return std::regex_replace(reply, date, "Date:*\r\n");
}

inline std::string Basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

inline std::string SourceV1(const std::string& user, const std::string& key, const std::string& mount,
                            const std::string& extra = "") {
    // Headers in extra come first, so that an agent among them is the one found.
    return "SOURCE " + user + "@" + key + " /" + mount + "\r\n" + extra +
           "Source-Agent: NTRIP test/1.0\r\n\r\n";
}

inline std::string SourceV2(const std::string& user, const std::string& key, const std::string& mount,
                            bool chunked = false, const std::string& extra = "") {
    return "POST /" + mount + " HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n" +
           Basic(user, key) + "User-Agent: NTRIP test/2.0\r\n" + extra +
           (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
}

// version 1 or 2; an empty user and key leave the Authorization line out.
inline std::string ClientGet(const std::string& user, const std::string& key, const std::string& path,
                             int version = 1) {
    std::string r = "GET /" + path + (version == 2 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    r += "User-Agent: NTRIP test/1.0\r\n";
    if (version == 2) r += "Ntrip-Version: Ntrip/2.0\r\n";
    if (!user.empty() || !key.empty()) r += Basic(user, key);
    return r + "\r\n";
}

inline const std::string kIcyOk = "ICY 200 OK\r\n";
inline const std::string kSourceV2Ok =
    "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nServer: NTRIP CorvaneCaster\r\n"
    "Date:*\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

inline std::string ClientV2Ok(bool chunked) {
    return std::string(
               "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nServer: CorvaneCaster/2.0\r\nDate:*\r\n"
               "Cache-Control: no-store, no-cache, max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n") +
           (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Content-Type: gnss/data\r\n\r\n";
}

// Accounts of every test: alice and erin unlimited (erin at most 2 mountpoints), bob 1 client
// and 1 mountpoint, carol expired, dave disabled.
struct TestAccount {
    const char* user;
    const char* key;
};
inline constexpr TestAccount kAlice{"alice", "ALICEKEY"};
inline constexpr TestAccount kBob{"bob", "BOBKEY01"};
inline constexpr TestAccount kCarol{"carol", "CAROLKEY"};
inline constexpr TestAccount kDave{"dave", "DAVEKEY1"};
inline constexpr TestAccount kErin{"erin", "ERINKEY1"};

class NtripFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-ntrip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strDir = tmpl;
        std::ofstream(m_strDir + "/lic.dat") << "00001 alice ALICEKEY x 0 0 0 a\r\n"
                                                "00002 bob BOBKEY01 x 0 1 1 b\r\n"
                                                "00003 carol CAROLKEY x 20000101 0 0 c\r\n"
                                                "00004 dave DAVEKEY1 x 0 0 0 d\r\n"
                                                "00005 erin ERINKEY1 x 0 0 2 e\r\n";
        std::ofstream(m_strDir + "/licdisablelist.dat") << "DAVEKEY1\r\n";
        WriteRelays();
        m_pServer = std::make_unique<CCasterServer>(&m_window);
        Service().SetHomeDir(m_strDir);
        Service().SetWorkDir(m_strDir);
        Service().Attach(*m_pServer, &m_window);
        m_pServer->m_nPort = 0;
        m_pServer->m_strBindAddress = "127.0.0.1";
        m_pServer->m_nWorkerCount = 4;
        corvanetest::ApplyTestBackend(*m_pServer);
        // Silent sources are only removed in the tests that ask for it.
        m_pServer->m_supervision.m_nSuspendMs.store(600000);
        m_pServer->m_supervision.m_nIdleMs.store(600000);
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
    virtual void WriteRelays() {}
    virtual CNtripService& Service() { return m_service; }

    bool Logged(int code, const std::string& text) {
        std::lock_guard<std::mutex> g(m_logLock);
        for (auto& [c, t] : m_arrLog)
            if (c == code && t == text) return true;
        return false;
    }
    bool LogContains(const std::string& part) {
        std::lock_guard<std::mutex> g(m_logLock);
        for (auto& [c, t] : m_arrLog)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }

    // A connected source peer that got its success reply.
    std::unique_ptr<CPeer> Source(const TestAccount& a, const std::string& mount, int version = 1,
                                  bool chunked = false, const std::string& extra = "") {
        auto p = std::make_unique<CPeer>(m_nPort);
        EXPECT_TRUE(p->Send(version == 1 ? SourceV1(a.user, a.key, mount, extra)
                                         : SourceV2(a.user, a.key, mount, chunked, extra)));
        if (version == 1)
            EXPECT_EQ(p->Read(kIcyOk.size()), kIcyOk);
        else
            EXPECT_EQ(MaskDate(p->ReadUntil("\r\n\r\n")), kSourceV2Ok);
        return p;
    }
    // A client peer attached to the source of mountKey (after its success reply).
    std::unique_ptr<CPeer> Client(const TestAccount& a, const std::string& path, const std::string& mountKey,
                                  int version = 1, int rcvbuf = 0) {
        size_t before = ClientCount(mountKey);
        auto p = std::make_unique<CPeer>(m_nPort, rcvbuf);
        EXPECT_TRUE(p->Send(ClientGet(a.user, a.key, path, version)));
        if (version == 1)
            EXPECT_EQ(p->Read(kIcyOk.size()), kIcyOk);
        else
            p->ReadUntil("\r\n\r\n");
        EXPECT_TRUE(WaitUntil([&] { return ClientCount(mountKey) > before; }));
        return p;
    }

    _PER_SOCKET_CONTEXT* FindSource(const std::string& key) { return m_pServer->FindSource(key); }
    size_t ClientCount(const std::string& key) { return Clients(key).size(); }
    std::vector<_PER_SOCKET_CONTEXT*> Clients(const std::string& key) {
        std::vector<_PER_SOCKET_CONTEXT*> out;
        m_pServer->ForEachSource([&](const std::string& k, const _PER_SOCKET_CONTEXT&,
                                     const std::vector<_PER_SOCKET_CONTEXT*>& clients) {
            if (k == key) out = clients;
        });
        return out;
    }
    int OnlineClients(const char* key) { return Service().AccountClients(key); }
    int MountedSources(const char* key) { return Service().AccountSources(key); }
    // True once the context of the peer at local port `port` waits in the garbage list.
    bool InGarbage(int port) { return CEngineTestAccess::GarbageHasPeerPort(*m_pServer, port); }
    // The send context has completed all of its queued sends, so that the next block is
    // written at the start of the buffer.
    static bool Drained(_PER_IO_CONTEXT* io) {
        return !io || io->m_nCompleted.load() >= io->m_nQueued.load();
    }
    // Every attached client of mountKey has completed all of its queued sends.
    bool Drained(const std::string& mountKey) {
        for (_PER_SOCKET_CONTEXT* c : Clients(mountKey)) {
            if (!Drained(c->m_pSendIo)) return false;
        }
        return true;
    }

    CTestWindow m_window;
    CNtripService m_service;
    std::unique_ptr<CCasterServer> m_pServer;
    std::string m_strDir;
    int m_nPort = 0;
    std::mutex m_logLock;
    std::vector<std::pair<int, std::string>> m_arrLog;
};

// Reads a recorded stream of the shared data folder.
inline std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(CORVANE_DATA_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace ntriptest

#endif
