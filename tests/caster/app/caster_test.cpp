// The caster as one object, with no window: its parts are wired (a source's stream reaches a
// client) and observed through a minimal observer, and the commands act on them.
#include "caster/app/Caster.h"

#include "caster/engine/CCasterServer.h"
#include "caster/ntrip/CNtripService.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestBackend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using corvanetest::CPeer;
using corvanetest::WaitUntil;

// Keeps the log lines and nothing else; selects nothing.
class CLogObserver : public IMainWindow {
public:
    // Called from the caster's threads, hence the lock. Only log-line messages that carry text are
    // kept.
    void PostNotify(unsigned message, int64_t, std::optional<std::string> text) override {
        if (message != WM_LOG_LINE || !text) return;
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.push_back(*text);
    }
    void ConnectionDeleted(_PER_SOCKET_CONTEXT*) override {}
    _PER_SOCKET_CONTEXT* SelectedConnection() const override { return nullptr; }
    bool LogConsoleOn() const override { return true; }
    bool DetailOn() const override { return false; }
    bool OpenSourceTableOn() const override { return true; }

    // Matches by ending, so whatever precedes the message on a line does not matter.
    bool Logged(const std::string& end) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const std::string& line : m_lines)
            if (line.ends_with(end)) return true;
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Each lic.dat line ends in CR LF. Bob's line is appended only after the caster has started.
const char kAlice[] = "00001 alice KEY12345 x 0 10 10 d\r\n";
const char kBob[] = "00002 bob KEY67890 x 0 10 10 d\r\n";

// The caller passes the Basic credential already encoded. The request asks for mount MP.
std::string Rover(const std::string& basic) {
    return "GET /MP HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic " + basic + "\r\n\r\n";
}

// Start and Stop with no window; an account added to lic.dat logs in after ReloadUsers while a
// rover admitted before keeps receiving the stream.
TEST(CasterTest, ServesWithoutAWindowAndReloadsAccountsUnderLoad) {
    char tmpl[] = "/tmp/corvane-caster-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    std::ofstream(home + "/lic.dat") << kAlice;
    CLogObserver observer;
    {
        // The caster lives in this block so that it is destroyed before its home is removed.
        Caster caster(home, observer);
        caster.Service().SetWorkDir(home);
        caster.Server().m_strBindAddress = "127.0.0.1";
        caster.Server().m_nWorkerCount = 2;
        corvanetest::ApplyTestBackend(caster.Server());
        // Accounts are read once before the engine starts, so only alice exists at first.
        caster.ReloadUsers();
        std::string error;
        EXPECT_FALSE(caster.StartConsole("127.0.0.1", 0, &error)) << "no window to show";
        int started = 0;
        // The callback is set before StartEngine so that the single start is counted.
        caster.m_fnStarted = [&] { ++started; };
        // Port 0 lets the kernel choose, and BoundPort reports the port it got.
        ASSERT_TRUE(caster.StartEngine(0));
        EXPECT_EQ(started, 1);
        const int port = caster.Server().BoundPort();
        ASSERT_GT(port, 0);

        CPeer src(port);
        ASSERT_TRUE(src.Send("SOURCE alice@KEY12345 /MP\r\nSource-Agent: NTRIP test\r\n\r\n"));
        // 12 is the exact length of "ICY 200 OK\r\n".
        ASSERT_EQ(src.Read(12), "ICY 200 OK\r\n");
        CPeer rover(port);
        ASSERT_TRUE(rover.Send(Rover("YWxpY2U6S0VZMTIzNDU=")));
        ASSERT_EQ(rover.ReadUntil("\r\n"), "ICY 200 OK\r\n");
        ASSERT_TRUE(src.Send("block one"));
        EXPECT_EQ(rover.Read(9), "block one");

        // bob's upload is refused until his account is read.
        const std::string upload = "SOURCE bob@KEY67890 /BOB\r\nSource-Agent: NTRIP test\r\n\r\n";
        CPeer early(port);
        ASSERT_TRUE(early.Send(upload));
        EXPECT_NE(early.ReadUntil("\r\n"), "ICY 200 OK\r\n");
        // ios::app keeps alice's line and adds bob's after it.
        std::ofstream(home + "/lic.dat", std::ios::app) << kBob;
        // The reload happens while alice's source and rover are connected, and neither may be
        // dropped by it.
        caster.ReloadUsers();
        CPeer bob(port);
        ASSERT_TRUE(bob.Send(upload));
        EXPECT_EQ(bob.Read(12), "ICY 200 OK\r\n");
        ASSERT_TRUE(src.Send("block two"));
        EXPECT_EQ(rover.Read(9), "block two") << "the earlier rover keeps streaming";
        EXPECT_TRUE(
            WaitUntil([&] { return observer.Logged("NtripClient MP(alice) was connected."); }, 20000));

        caster.StopEngine();
        EXPECT_FALSE(caster.Server().IsRunning());
        // Stopping the engine must also close the rover's connection.
        EXPECT_TRUE(rover.WaitClosed());
    }
    std::filesystem::remove_all(home);
}

} // namespace
