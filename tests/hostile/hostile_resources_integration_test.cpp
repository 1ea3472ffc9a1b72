// The real caster under attacks on its resources: connection churn must not grow its memory
// without bound, and a thousand idle connections under the common descriptor limit of 1024 must
// not stop its service. A legitimate rover is checked byte for byte during and after each.
#include "HostileHarness.h"

#include <algorithm>

using namespace hostile;

namespace {

// Threads that connect, send a GET with wrong credentials, read the reply and close, as fast as
// they can, until stopped.
class CChurn {
public:
    CChurn(int port, int threads) {
        const std::string req = RoverGet(kUser, "WRONGKEY", "MP1");
        for (int i = 0; i < threads; ++i)
            m_arrThreads.emplace_back([this, port, req] {
                while (!m_bStop.load()) {
                    CPeer p(port);
                    if (!p.Ok() || !p.Send(req)) continue;
                    if (p.ReadLine(5000) == "HTTP/1.0 401 Unauthorized") ++m_nAnswered;
                }
            });
    }
    ~CChurn() { Stop(); }
    void Stop() {
        m_bStop.store(true);
        for (auto& t : m_arrThreads)
            if (t.joinable()) t.join();
    }
    long Answered() const { return m_nAnswered.load(); }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<long> m_nAnswered{0};
    std::vector<std::thread> m_arrThreads;
};

class HostileResources : public CasterFixture {};

} // namespace

// Regression: every removed connection kept its 8 KiB receive and 8 KiB send buffers for the
// garbage delay, so churn grew the caster by gigabytes and the memory never came back.
TEST_F(HostileResources, ChurnKeepsMemoryBoundedAndFallsBack) {
    StartCaster();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();
    ASSERT_TRUE(stream.Flows()) << stream.Error();
    const long idle = RssKiB();

    long peak = idle;
    {
        CChurn churn(m_nPort, 4);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peak = std::max(peak, RssKiB());
        }
        churn.Stop();
        EXPECT_GT(churn.Answered(), 1000) << "the churn hardly ran";
        ASSERT_TRUE(stream.Flows()) << "during the churn: " << stream.Error();
    }
    EXPECT_TRUE(Alive());
    if (!kSanitized) {
        EXPECT_LE(peak - idle, 64 * 1024) << "resident KiB: idle " << idle << ", peak " << peak;
        // Removed contexts are released within the garbage delay and the recycle interval (15 s).
        long now = 0;
        EXPECT_TRUE(WaitUntil([&] { return (now = RssKiB()) <= idle + 16 * 1024; }, 20000))
            << "resident KiB: idle " << idle << ", peak " << peak << ", after " << now;
    }
    ASSERT_TRUE(stream.AddRover("127.0.0.3"));
    EXPECT_TRUE(stream.Flows()) << "after the churn: " << stream.Error();
}

// Regression: the caster never raised its descriptor limit and kept no reserve, so 1,100 idle
// connections under a limit of 1024 stopped all service.
TEST_F(HostileResources, IdleConnectionsUnderDescriptorLimitLeaveServiceRunning) {
    // No per-address cap: the descriptor reserve alone must keep the caster serving.
    StartCaster("[LIMITS]\r\nPENDINGPERADDRESS=0\r\n", 1024);
    EXPECT_NE(m_caster.Output().find("descriptor limit 1024"), std::string::npos) << m_caster.Output();
    ASSERT_TRUE(Logged("Descriptor limit 1024: at most"));
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();
    ASSERT_TRUE(stream.Flows()) << stream.Error();

    std::vector<std::unique_ptr<CPeer>> idle;
    for (int i = 0; i < 1100; ++i) {
        auto p = std::make_unique<CPeer>(m_nPort);
        if (p->Ok()) idle.push_back(std::move(p));
    }
    EXPECT_GE(idle.size(), 1000u);
    EXPECT_TRUE(Logged("connection limit reached")) << "the caster never reached its connection cap";
    // Those that gave way are the oldest: the closed ones are a prefix of the order of connecting.
    std::vector<bool> closed;
    for (auto& p : idle)
        closed.push_back(p->WaitClosed(2)); // a reset or FIN already there is seen within 1 ms
    const size_t gaveWay = size_t(std::count(closed.begin(), closed.end(), true));
    EXPECT_GE(gaveWay, 100u) << "1100 idle connections against a cap below 1024";
    EXPECT_TRUE(std::all_of(closed.begin(), closed.begin() + gaveWay, [](bool c) { return c; }))
        << "a newer connection gave way while an older one waiting for its request was kept";
    // Each admission at the cap gives a descriptor back: the caster's sockets stay at its cap of
    // 896 connections (1024 less the reserve of 128), plus the listener, the log connection and
    // the legitimate stream's.
    size_t sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd")) {
        std::error_code ec;
        sockets += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    EXPECT_LE(sockets, 896u + 8u) << "the caster's sockets crept past its connection cap";

    // Service goes on while the idle connections are held: the stream, and new requests.
    EXPECT_TRUE(stream.Flows()) << "during the attack: " << stream.Error();
    for (int i = 0; i < 3; ++i) {
        CPeer health(m_nPort, "127.0.0.2");
        ASSERT_TRUE(health.Send(RoverGet(kUser, kKey, "")));
        EXPECT_EQ(health.ReadLine(10000), "SOURCETABLE 200 OK") << "health check " << i;
    }
    ASSERT_TRUE(stream.AddRover("127.0.0.3"));
    EXPECT_TRUE(stream.Flows()) << "a rover that joined during the attack: " << stream.Error();

    idle.clear();
    ASSERT_TRUE(stream.AddRover("127.0.0.4"));
    EXPECT_TRUE(stream.Flows()) << "after the attack: " << stream.Error();
    EXPECT_TRUE(Alive());
}
