// The edge's relays against a host that records what it is asked and an origin played by the
// test: every waiting rover is handed back exactly once (attached when its relay streams, turned
// away when its origin never answers), one relay serves all rovers of a name, and the relay
// gives its source back when it lingers out or stops.
#include "caster/relay/CEdgeRelays.h"

#include "tests/caster/relay/RelayPeers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

using namespace relaytest;

namespace {

class CRecordingHost : public IEdgeHost {
public:
    int AdmitRelaySource(const std::string&, _PER_SOCKET_CONTEXT** source, int* count) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_nAdmitted;
        *source = Source();
        *count = 1;
        return 0;
    }
    void FeedRelaySource(_PER_SOCKET_CONTEXT*, const char* data, size_t length, uint64_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_strFed.append(data, length);
    }
    void ReleaseRelaySource(const std::string&, _PER_SOCKET_CONTEXT*) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_nReleased;
    }
    void Log(int, const std::string& text) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_strLog += text + "\n";
    }
    void NotifyRelayWindow(const std::string&) override {}
    int RelayRovers(_PER_SOCKET_CONTEXT*) override { return m_nRovers.load(); }
    bool KeepRelaySource(_PER_SOCKET_CONTEXT*) override { return true; }
    void ResumeRover(const std::string& mount, const EdgeWaiter& w, bool attach) override {
        std::lock_guard<std::mutex> g(m_lock);
        Resumed& r = m_mapResumed[w.m_nId];
        ++r.n;
        r.attach = attach;
        r.mount = mount;
    }

    // Never dereferenced by the edge: a stand-in for the engine's context.
    static _PER_SOCKET_CONTEXT* Source() { return reinterpret_cast<_PER_SOCKET_CONTEXT*>(uintptr_t(0x1000)); }

    struct Resumed {
        int n = 0;
        bool attach = false;
        std::string mount;
    };
    std::mutex m_lock;
    int m_nAdmitted = 0;
    int m_nReleased = 0;
    std::string m_strFed;
    std::string m_strLog;
    std::map<uint64_t, Resumed> m_mapResumed;
    std::atomic<int> m_nRovers{1};
};

TEST(EdgeRelays, EveryWaiterOnceOneRelayPerNameAndLinger) {
    CFakeRemote origin;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<CConn>> held;
    std::mutex heldLock;
    std::thread serve([&] {
        while (!stop) {
            auto c = origin.Accept(100);
            if (!c) continue;
            const std::string request = c->Read(5000, "\r\n\r\n");
            if (request.rfind("GET / ", 0) == 0) {
                c->Send("SOURCETABLE 200 OK\r\n\r\nSTR;M;m\r\nSTR;Q;q\r\nENDSOURCETABLE\r\n");
            } else if (request.rfind("GET /M ", 0) == 0) {
                c->Send("ICY 200 OK\r\nfirst-block");
            }
            // Q never answers; every connection stays open until the test ends.
            std::lock_guard<std::mutex> g(heldLock);
            held.push_back(std::move(c));
        }
    });

    CRecordingHost host;
    {
        CEdgeRelays edge(host);
        EdgeConfig config;
        config.arrOrigins = ParseEdgeOrigins("127.0.0.1:" + std::to_string(origin.Port()));
        config.nTimeoutMs = 1000;
        config.fnLingerS = [] { return 0; };
        config.fnRefreshS = [] { return 1; };
        edge.Start(config);
        ASSERT_TRUE(WaitUntil([&] { return edge.Lists("M") && edge.Lists("Q"); }));
        EXPECT_FALSE(edge.Lists("X"));
        EXPECT_FALSE(edge.Demand("X", EdgeWaiter{}));

        // Rovers of both names from several threads at once.
        std::vector<std::thread> rovers;
        for (int t = 0; t < 4; ++t)
            rovers.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    EdgeWaiter w;
                    w.m_nId = uint64_t(t * 100 + i * 2 + 1);
                    w.m_tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                    EXPECT_TRUE(edge.Demand("M", w));
                    w.m_nId += 1;
                    EXPECT_TRUE(edge.Demand("Q", w));
                }
            });
        for (std::thread& t : rovers)
            t.join();
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(host.m_lock);
            return host.m_mapResumed.size() == 80;
        }));
        // The last rover leaves: with LINGER 0 the relay of M ends and gives its source back.
        host.m_nRovers = 0;
        ASSERT_TRUE(WaitUntil([&] { return edge.RunningRelays().empty(); }));
        std::lock_guard<std::mutex> g(host.m_lock);
        for (const auto& [id, r] : host.m_mapResumed) {
            EXPECT_EQ(r.n, 1) << id;
            EXPECT_EQ(r.attach, id % 2 == 1) << id;
            EXPECT_EQ(r.mount, id % 2 == 1 ? "M" : "Q") << id;
        }
        EXPECT_EQ(host.m_nAdmitted, 1);
        EXPECT_EQ(host.m_nReleased, 1);
        EXPECT_EQ(host.m_strFed, "first-block");
        EXPECT_NE(host.m_strLog.find("Edge relay M stopped (no rover for 0 s)."), std::string::npos) << host.m_strLog;
        EXPECT_NE(host.m_strLog.find("Edge relay Q stopped (no origin answered)."), std::string::npos)
            << host.m_strLog;
    }
    stop = true;
    serve.join();
}

} // namespace
