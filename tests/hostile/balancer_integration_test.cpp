// The caster behind a real HAProxy in TCP mode that sends the PROXY header (text and binary
// forms): the rovers' own addresses reach the per-address rules and the log, a connection from
// the balancer's address without a header is closed, and a header from any other address is a
// bad request.
#include "HostileHarness.h"

using namespace hostile;

namespace {

// The balancer connects to the caster from this address, the one caster.ini trusts.
constexpr const char* kBalancerAddr = "127.0.0.100";

class Balancer : public CasterFixture {
protected:
    void TearDown() override {
        m_pHaproxy.reset();
        CasterFixture::TearDown();
    }
    // HAProxy in front of the caster: frontend fd 3 sends the text header, fd 4 the binary one.
    // Both listening sockets are made here, on ports the kernel gives.
    bool StartBalancer() {
        if (access("/usr/sbin/haproxy", X_OK) != 0) return false;
        int fds[2];
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            if (bind(fds[i], (sockaddr*)&a, sizeof(a)) != 0 || listen(fds[i], 512) != 0 ||
                getsockname(fds[i], (sockaddr*)&a, &len) != 0)
                return false;
            m_ports[i] = ntohs(a.sin_port);
        }
        const std::string server =
            "127.0.0.1:" + std::to_string(m_nPort) + " source " + kBalancerAddr;
        std::ofstream(m_strHome + "/haproxy.cfg")
            << "global\n  maxconn 2000\n"
            << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
            << "frontend text\n  bind fd@3\n  default_backend casterText\n"
            << "frontend binary\n  bind fd@4\n  default_backend casterBinary\n"
            << "backend casterText\n  server c " << server << " send-proxy\n"
            << "backend casterBinary\n  server c " << server << " send-proxy-v2\n";
        m_pHaproxy = std::make_unique<corvanetest::CChildProcess>(
            std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", m_strHome + "/haproxy.cfg"},
            corvanetest::ChildSetup().Output(m_strHome + "/haproxy.log").HandOn(fds[0], 3).HandOn(fds[1], 4));
        close(fds[0]);
        close(fds[1]);
        // Up once it answers through the balancer.
        return WaitUntil(
            [&] {
                CPeer probe(m_ports[0], "127.0.0.2");
                return probe.Send(RoverGet(kUser, kKey, "")) && probe.ReadLine(2000) == "SOURCETABLE 200 OK";
            },
            20000);
    }
    int m_ports[2] = {0, 0};
    std::unique_ptr<corvanetest::CChildProcess> m_pHaproxy;
};

} // namespace

TEST_F(Balancer, RoversBehindTheBalancerKeepTheirOwnAddresses) {
    StartCaster(std::string("[NETWORK]\r\nPROXYFROM=") + kBalancerAddr + ",10.0.0.0/8\r\n");
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();
    if (!StartBalancer()) GTEST_SKIP() << "HAProxy is not installed or did not start: " << FileText(m_strHome + "/haproxy.log");

    const std::string block = ReadData("uscl00chl0_all_types_1epoch.rtcm3").substr(0, 3000);
    struct Form {
        const char* name;
        int frontend;
        std::string addrBase; // the rovers' addresses
    };
    const Form forms[] = {{"text header", 0, "127.0.0.2"}, {"binary header", 1, "127.0.0.4"}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const int port = m_ports[f.frontend];
        const std::string mount = std::string("BAL") + char('0' + f.frontend);
        // A source and a rover through the balancer: byte for byte, logged with their own addresses.
        CPeer source(port, f.addrBase + "0");
        ASSERT_TRUE(source.Send(SourceV1(kUser, kKey, mount)));
        ASSERT_EQ(source.ReadLine(10000), "ICY 200 OK");
        CPeer rover(port, f.addrBase + "1");
        ASSERT_TRUE(rover.Send(RoverGet(kUser, kKey, mount)));
        ASSERT_EQ(rover.Read(12), "ICY 200 OK\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(source.Send(block));
        EXPECT_TRUE(rover.Read(block.size()) == block) << "the rover's stream through the balancer differs";
        EXPECT_TRUE(Logged(f.addrBase + "1:")) << "the rover's own address is not in the log";

        // Guessing through the balancer slows that rover's address, not every rover behind it.
        for (int i = 0; i < 30; ++i) {
            CPeer guess(port, f.addrBase + "2");
            ASSERT_TRUE(guess.Send(RoverGet(kUser, "GUESS" + std::to_string(100 + i), mount)));
            guess.ReadLine(10000);
        }
        CPeer guesser(port, f.addrBase + "2");
        ASSERT_TRUE(guesser.Send(RoverGet(kUser, kKey, mount)));
        EXPECT_EQ(guesser.ReadLine(10000), "HTTP/1.0 401 Unauthorized") << "the guessing address was not slowed";
        CPeer honest(port, f.addrBase + "3");
        ASSERT_TRUE(honest.Send(RoverGet(kUser, kKey, mount)));
        EXPECT_EQ(honest.ReadLine(10000), "ICY 200 OK") << "a rover behind the balancer paid for another's guesses";
    }
    EXPECT_EQ(m_log.Count(std::string(kBalancerAddr) + ":"), 0u) << "the balancer's address reached the log";

    // From the balancer's address, a connection without a header is closed unanswered.
    CPeer bare(m_nPort, kBalancerAddr);
    ASSERT_TRUE(bare.Send(RoverGet(kUser, kKey, "")));
    EXPECT_EQ(bare.ReadAll(10000), "");
    EXPECT_TRUE(Logged("without a valid PROXY header was closed"));
    // From any other address a header is not believed: a bad request.
    CPeer forged(m_nPort, "127.0.0.7");
    ASSERT_TRUE(forged.Send("PROXY TCP4 10.9.9.9 127.0.0.1 5000 2101\r\n" + RoverGet(kUser, kKey, "")));
    std::string reply = forged.ReadLine(10000);
    EXPECT_NE(reply.find("400"), std::string::npos) << reply;
    EXPECT_EQ(m_log.Count("10.9.9.9"), 0u);
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}
