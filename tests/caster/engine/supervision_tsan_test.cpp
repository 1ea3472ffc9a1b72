// The supervision thread's own duties: heartbeat, restart after a failed accept path, and the
// statistics written on request and at destruction. (Silent sources and idle connections are
// tested with the NTRIP service, which makes sources.)
#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class CCountingHeartbeat : public CHeartbeat {
public:
    void Signal() override { m_nSignals.fetch_add(1); }
    std::atomic<int> m_nSignals{0};
};

class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("corvane_supervision_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::unique_ptr<CCasterServer> MakeServer() {
        auto server = std::make_unique<CCasterServer>();
        server->m_supervision.m_nPassMs.store(20);
        m_service.SetHomeDir(m_dir.string());
        m_service.SetWorkDir(m_dir.string());
        m_service.Attach(*server, nullptr);
        server->m_nPort = 0;
        server->m_strBindAddress = "127.0.0.1";
        server->m_nWorkerCount = 2;
        return server;
    }

    fs::path m_dir;
    CNtripService m_service; // outlives the servers of the tests, which it serves
};

TEST_F(SupervisionTest, SignalsTheHeartbeatEveryPassUntilItIsTaken) {
    CCountingHeartbeat beat;
    SetHeartbeat(&beat);
    auto server = MakeServer(); // not started: the thread runs all the same
    ASSERT_TRUE(WaitFor([&] { return beat.m_nSignals.load() >= 3; }));
    EXPECT_EQ(TakeHeartbeat(), &beat);
    uint64_t passes = server->SupervisionPasses();
    ASSERT_TRUE(WaitFor([&] { return server->SupervisionPasses() >= passes + 3; }));
    int after = beat.m_nSignals.load();
    ASSERT_TRUE(WaitFor([&] { return server->SupervisionPasses() >= passes + 6; }));
    EXPECT_EQ(beat.m_nSignals.load(), after) << "a taken heartbeat is never signalled again";
}

TEST_F(SupervisionTest, RestartFlagStopsOnOnePassAndStartsOnTheNext) {
    auto server = MakeServer();
    ASSERT_TRUE(server->Start());
    int port = server->BoundPort();
    ASSERT_TRUE(CanConnect(port));
    server->m_bRestartFlag.store(true);
    ASSERT_TRUE(WaitFor([&] { return !server->IsRunning(); })) << "Stop within a pass";
    ASSERT_TRUE(WaitFor([&] { return server->IsRunning(); })) << "Start on a later pass";
    EXPECT_FALSE(server->m_bRestartFlag.load());
    EXPECT_TRUE(CanConnect(server->BoundPort()));
    // The Stop of the restart asked for a flush, which the next pass wrote.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(m_dir / "totalpas.txt"); }));
}

TEST_F(SupervisionTest, FlushOnRequestAndAtDestruction) {
    auto server = MakeServer();
    m_service.RequestFlush();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(m_dir / "totalpas.txt"); }));
    EXPECT_FALSE(m_service.FlushPending());
    fs::remove(m_dir / "totalpas.txt");
    // A long pass interval: the destructor wakes the thread, which flushes one last time.
    server->m_supervision.m_nPassMs.store(60000);
    auto begin = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_TRUE(fs::exists(m_dir / "totalpas.txt"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

} // namespace
