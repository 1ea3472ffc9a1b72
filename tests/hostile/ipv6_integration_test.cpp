// The real caster on a dual-stack listener: an IPv6 source and rover on ::1 beside an IPv4
// rover, all byte for byte, with the addresses shown in their own form (the IPv4 rover as plain
// IPv4, never IPv4-mapped); a balancer's header naming an IPv6 client; and [NETWORK] IPV6=0.
#include "HostileHarness.h"

using namespace hostile;

namespace {

constexpr const char* kBalancer = "127.0.0.9";

class Ipv6 : public CasterFixture {
protected:
    void SetUp() override {
        if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "::1 is not usable on this machine (no IPv6 loopback)";
    }
    std::string StatusPage(const std::string& from = "127.0.0.1") {
        CPeer p(m_nPort, from);
        if (!p.Send("GET /Ntrip.html?usr=alice&pwd=ALICEKEY HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\n\r\n"))
            return {};
        return p.ReadAll(20000);
    }
    static bool Row(const std::string& page, const std::string& kind, const std::string& ip) {
        return page.find("<tr><td>" + kind + "</td><td>" + ip + "</td><td>MP6</td>") != std::string::npos;
    }
};

} // namespace

TEST_F(Ipv6, SourceAndRoversOnBothFamiliesOfOneListener) {
    StartCaster("[NETWORK]\r\nPROXYFROM=" + std::string(kBalancer) + "\r\n");
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3").substr(0, 64 * 1024);

    CPeer source(m_nPort, "::1");
    ASSERT_TRUE(source.Ok());
    ASSERT_TRUE(source.Send(SourceV1(kUser, kKey, "MP6")));
    ASSERT_EQ(source.ReadLine(), "ICY 200 OK");
    CPeer rover6(m_nPort, "::1");
    ASSERT_TRUE(rover6.Send(RoverGet(kUser, kKey, "MP6")));
    ASSERT_EQ(rover6.Read(12), "ICY 200 OK\r\n");
    CPeer rover4(m_nPort, "127.0.0.2");
    ASSERT_TRUE(rover4.Send(RoverGet(kUser, kKey, "MP6")));
    ASSERT_EQ(rover4.Read(12), "ICY 200 OK\r\n");
    // A rover behind the trusted balancer, which names its IPv6 address.
    CPeer proxied(m_nPort, kBalancer);
    ASSERT_TRUE(proxied.Send("PROXY TCP6 2001:db8:7::42 ::1 50000 2101\r\n" + RoverGet(kUser, kKey, "MP6")));
    ASSERT_EQ(proxied.Read(12), "ICY 200 OK\r\n");

    // Each piece is sent once every rover has the one before, so no buffer ever fills.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the rovers' attach settles
    for (size_t at = 0; at < data.size(); at += 1000) {
        const std::string piece = data.substr(at, 1000);
        ASSERT_TRUE(source.Send(piece));
        ASSERT_EQ(rover6.Read(piece.size()), piece) << "IPv6 rover at " << at;
        ASSERT_EQ(rover4.Read(piece.size()), piece) << "IPv4 rover at " << at;
        ASSERT_EQ(proxied.Read(piece.size()), piece) << "proxied rover at " << at;
    }

    const std::string page = StatusPage("::1");
    EXPECT_TRUE(Row(page, "Server", "::1")) << page;
    EXPECT_TRUE(Row(page, "Client", "::1")) << page;
    EXPECT_TRUE(Row(page, "Client", "127.0.0.2")) << page;
    EXPECT_TRUE(Row(page, "Client", "2001:db8:7::42")) << page;
    EXPECT_EQ(page.find("::ffff:"), std::string::npos) << page;
    EXPECT_TRUE(Logged("NtripServer MP6(alice) was connected(::1:"));
    EXPECT_TRUE(Logged("127.0.0.2:"));
    EXPECT_TRUE(Logged("2001:db8:7::42:50000 connected."));
    EXPECT_EQ(m_log.Count("::ffff:"), 0u);
}

// The per-address cap counts an IPv6 /64 as one address: a header-naming balancer lets the
// test speak for many addresses of one /64 and of another.
TEST_F(Ipv6, PendingCapCountsASlash64AsOneAddress) {
    StartCaster("[NETWORK]\r\nPROXYFROM=" + std::string(kBalancer) + "\r\n[LIMITS]\r\nPENDINGPERADDRESS=3\r\n");
    auto idle = [&](const std::string& client) {
        auto p = std::make_unique<CPeer>(m_nPort, kBalancer);
        p->Send("PROXY TCP6 " + client + " ::1 40000 2101\r\n");
        return p;
    };
    std::vector<std::unique_ptr<CPeer>> held;
    for (int i = 1; i <= 3; ++i)
        held.push_back(idle("2001:db8:1:1::" + std::to_string(i)));
    // Only connections that have waited more than a second count against the cap.
    ASSERT_TRUE(Logged("2001:db8:1:1::3:40000 connected."));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto sameSlash64 = idle("2001:db8:1:1:ffff::9");
    EXPECT_TRUE(sameSlash64->WaitClosed(20000)) << "a fourth address of the /64 is over the cap";
    EXPECT_TRUE(Logged("per-address limit of connections without a request reached"));
    CPeer other(m_nPort, kBalancer);
    ASSERT_TRUE(other.Send("PROXY TCP6 2001:db8:1:2::1 ::1 40000 2101\r\n" + RoverGet(kUser, kKey, "")));
    EXPECT_EQ(other.ReadLine(), "SOURCETABLE 200 OK") << "the next /64 is another address";
}

TEST_F(Ipv6, Ipv6OffListensOnIpv4Only) {
    StartCaster("[NETWORK]\r\nIPV6=0\r\n");
    CPeer v4(m_nPort, "127.0.0.2");
    ASSERT_TRUE(v4.Send(RoverGet(kUser, kKey, "")));
    EXPECT_EQ(v4.ReadLine(), "SOURCETABLE 200 OK");
    CPeer v6(m_nPort, "::1");
    EXPECT_FALSE(v6.Ok()) << "nothing listens on ::1";
}
