// The shipped scale-out topology on a network of its own: two origins, two edges and HAProxy
// (with the shipped haproxy.cfg) each in a network namespace, joined by a bridge. Stations upload
// through the balancer to the origins, rovers receive through it from the edges. The figures the
// tests measure (rovers, reconnect and failover gaps) are printed and kept as test properties.
#include "TopologyNetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvanetest;
using namespace topologytest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kHaproxy = "/usr/sbin/haproxy";
const std::string kLoadTool = std::string(CORVANE_BINARY_DIR) + "/bench/ntrip-load/ntrip-load";
const std::string kShippedConfig = std::string(CORVANE_SOURCE_DIR) + "/packaging/topology/haproxy.cfg";

// Stations and rovers use the account "load"; the edges log in to the origins as "edge".
const std::string kAccounts = "00001 load LoadKey1 x 0 0 0 load\r\n"
                              "00002 edge EdgeKey1 x 0 0 0 edge\r\n";
const std::string kSourcePassword = "load@LoadKey1";
const std::string kRoverAuth = "Authorization: Basic bG9hZDpMb2FkS2V5MQ==\r\n"; // load:LoadKey1
constexpr int kMounts = 30;
constexpr int kLingerSeconds = 3;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string MountName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "LOAD%03d", i);
    return name;
}


// A value of the caster's metrics (the first sample whose line starts with prefix), -1 when the
// endpoint did not answer. Called inside the caster's host.
double Metric(int port, const std::string& prefix) {
    CPeer peer(port);
    if (!peer.Ok() || !peer.Send("GET /metrics HTTP/1.0\r\n\r\n")) return -1;
    std::istringstream text(peer.ReadAll(10000));
    for (std::string line; std::getline(text, line);)
        if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
    return -1;
}

class Topology : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Executable(kHaproxy)) GTEST_SKIP() << "HAProxy is not installed (apt-get install haproxy)";
        m_pNet = std::make_unique<CTestNetwork>(
            std::map<std::string, int>{{"lb", 5}, {"o1", 11}, {"o2", 12}, {"e1", 21}, {"e2", 22}});
        std::string why;
        const CTestNetwork::Outcome built = m_pNet->Build(&why);
        if (built == CTestNetwork::Outcome::NotAllowed)
            GTEST_SKIP() << "network namespaces and veth pairs are not allowed here: " << why;
        ASSERT_EQ(built, CTestNetwork::Outcome::Built) << why;
    }
    void TearDown() override {
        // Programs before the network they run in.
        m_pHaproxy.reset();
        for (auto& c : m_casters)
            if (c) {
                CInHost in(m_pNet->Ns(c->host));
                c->caster.reset();
            }
        m_pNet.reset();
    }

    struct Host {
        std::string host;
        std::unique_ptr<CCasterProcess> caster;
    };

    // Starts a caster in host with its caster.ini and the accounts.
    CCasterProcess& StartCaster(const std::string& host, const std::string& ini) {
        CInHost in(m_pNet->Ns(host));
        EXPECT_TRUE(in.Ok());
        auto h = std::make_unique<Host>();
        h->host = host;
        h->caster = std::make_unique<CCasterProcess>("topo-" + host);
        h->caster->WriteHome("lic.dat", kAccounts);
        h->caster->WriteHome("caster.ini", ini);
        EXPECT_TRUE(h->caster->Start());
        m_casters.push_back(std::move(h));
        return *m_casters.back()->caster;
    }
    CCasterProcess& Caster(const std::string& host) {
        for (auto& h : m_casters)
            if (h->host == host) return *h->caster;
        throw std::runtime_error("no caster on " + host);
    }
    std::string Endpoint(const std::string& host) {
        return m_pNet->Address(host) + ":" + std::to_string(Caster(host).Port());
    }

    // Origins and edges, every one trusting the balancer's PROXY header. The edges log in to the
    // origins with the stations' account (an account's mountpoints are its own) and fetch the
    // origins' tables every second, so a station that just began is soon relayed.
    void StartCasters() {
        const std::string network = "[NETWORK]\r\nPROXYFROM=" + m_pNet->Address("lb") + "\r\n";
        StartCaster("o1", network);
        StartCaster("o2", network);
        const std::string edge = "[EDGE]\r\nORIGINS=" + Endpoint("o1") + "," + Endpoint("o2") +
                                 "\r\nUSER=load\r\nKEY=LoadKey1\r\nLINGER=" + std::to_string(kLingerSeconds) +
                                 "\r\nTABLEREFRESH=1\r\nTIMEOUT=2\r\n" + network;
        StartCaster("e1", edge);
        StartCaster("e2", edge);
    }

    // HAProxy with the shipped configuration, its addresses from the environment; it listens on a
    // socket made here in its host (a port the kernel chose). True once a source-table request
    // through it is answered.
    bool StartBalancer() {
        CInHost in(m_pNet->Ns("lb"));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4096) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            return false;
        }
        m_nBalancerPort = ntohs(a.sin_port);
        m_strBalancerLog = Caster("o1").Root() + "/haproxy.log";
        m_pHaproxy = std::make_unique<CChildProcess>(
            std::vector<std::string>{kHaproxy, "-db", "-f", kShippedConfig},
            ChildSetup()
                .Output(m_strBalancerLog)
                .HandOn(fd, 3)
                .Env("CORVANE_NTRIP_BIND=fd@3")
                .Env("CORVANE_ORIGIN1=" + Endpoint("o1"))
                .Env("CORVANE_ORIGIN2=" + Endpoint("o2"))
                .Env("CORVANE_EDGE1=" + Endpoint("e1"))
                .Env("CORVANE_EDGE2=" + Endpoint("e2")));
        close(fd);
        return WaitUntil(
            [&] {
                CPeer probe(m_nBalancerPort);
                return probe.Send("GET / HTTP/1.0\r\nUser-Agent: NTRIP probe\r\n\r\n") &&
                       probe.ReadUntil("\r\n", 2000).rfind("SOURCETABLE 200 OK", 0) == 0;
            },
            kStartMs);
    }

    // Rovers on an edge now (its metrics), called from the test's own namespace.
    double RoversOn(const std::string& host) {
        CInHost in(m_pNet->Ns(host));
        return Metric(Caster(host).MetricsPort(), "corvane_connections{kind=\"rover\"} ");
    }
    double SourcesOn(const std::string& host) {
        CInHost in(m_pNet->Ns(host));
        return Metric(Caster(host).MetricsPort(), "corvane_connections{kind=\"source\"} ");
    }

    std::unique_ptr<CTestNetwork> m_pNet;
    std::vector<std::unique_ptr<Host>> m_casters;
    std::unique_ptr<CChildProcess> m_pHaproxy;
    std::string m_strBalancerLog;
    int m_nBalancerPort = 0;
};

// A station uploading numbered blocks, ten a second, through the balancer from a thread of its
// own; the blocks name the station, so a rover can tell which one it receives.
class CStation {
public:
    CStation(const std::string& ns, int port, const std::string& mount, const std::string& name = "first")
        : m_strNs(ns), m_nPort(port), m_strMount(mount), m_strName(name) {}
    ~CStation() { Stop(); }
    bool Begin() {
        if (!Connect()) return false;
        m_thread = std::thread([this] {
            for (uint32_t n = 0; !m_bStop.load(); ++n) {
                m_nBlock.store(n);
                char block[80];
                std::snprintf(block, sizeof block, "block %08u from the %s station\r\n", n, m_strName.c_str());
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    if (m_pPeer) m_pPeer->Send(block);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        return true;
    }
    bool Connect() {
        CInHost in(m_strNs);
        auto peer = std::make_unique<CPeer>(m_nPort);
        if (!peer->Send("SOURCE " + kSourcePassword + " /" + m_strMount + "\r\nSource-Agent: NTRIP station\r\n\r\n") ||
            peer->ReadUntil("\r\n", 10000) != "ICY 200 OK\r\n")
            return false;
        std::lock_guard<std::mutex> hold(m_lock);
        m_pPeer = std::move(peer);
        return true;
    }
    // The number of the block being sent now.
    uint32_t Block() const { return m_nBlock.load(); }
    void Stop() {
        m_bStop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::string m_strNs;
    int m_nPort;
    std::string m_strMount;
    std::string m_strName;
    std::mutex m_lock;
    std::unique_ptr<CPeer> m_pPeer;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint32_t> m_nBlock{0};
    std::thread m_thread;
};

// The text of block n of a station's stream, as far as a rover looks for it.
std::string BlockText(uint32_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "block %08u ", n);
    return text;
}

// A rover through the balancer: connected once its request was answered "ICY 200 OK".
std::unique_ptr<CPeer> Attach(int port, const std::string& mount, int ms) {
    std::unique_ptr<CPeer> got;
    WaitUntil(
        [&] {
            auto p = std::make_unique<CPeer>(port);
            if (p->Send("GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP rover\r\n" + kRoverAuth + "\r\n") &&
                p->Read(12, 5000) == "ICY 200 OK\r\n")
                got = std::move(p);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return got != nullptr;
        },
        ms);
    return got;
}

TEST(TopologyFiles, TheShippedBalancerConfigurationIsValid) {
    if (!Executable(kHaproxy)) GTEST_SKIP() << "HAProxy is not installed (apt-get install haproxy)";
    char out[] = "/tmp/corvane-haproxy-check-XXXXXX";
    close(mkstemp(out));
    CChildProcess check({kHaproxy, "-c", "-f", kShippedConfig}, ChildSetup().Output(out));
    EXPECT_EQ(check.WaitExit(), 0) << FileText(out);
    unlink(out);
}

// Stations upload through the balancer, about 1,200 rovers on 30 mountpoints receive through it
// from both edges, and every rover's stream is the station's byte for byte.
TEST_F(Topology, RoversThroughTheBalancerReceiveEveryByteFromBothEdges) {
    StartCasters();
    ASSERT_TRUE(StartBalancer()) << FileText(m_strBalancerLog);
    const int roversPerMount = 40;
    const std::string summary = Caster("o1").Root() + "/load.summary";
    const std::string output = Caster("o1").Root() + "/load.out";
    std::unique_ptr<CChildProcess> load;
    {
        CInHost in(m_pNet->Ns("lb"));
        load = std::make_unique<CChildProcess>(
            std::vector<std::string>{kLoadTool, "--port", std::to_string(m_nBalancerPort), "--source-password",
                                     kSourcePassword, "--user", "load", "--password", "LoadKey1", "--sources",
                                     std::to_string(kMounts), "--clients", std::to_string(roversPerMount),
                                     "--client-delay", "3", "--duration",
                                     "15", "--login-timeout", "60", "--drain", "5", "--summary", summary},
            ChildSetup().Output(output));
    }
    // Both edges serve a share of the rovers while the load runs.
    double most[2] = {0, 0};
    while (load->Running()) {
        most[0] = std::max(most[0], RoversOn("e1"));
        most[1] = std::max(most[1], RoversOn("e2"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(load->WaitExit(), 0) << FileText(output);
    std::map<std::string, long> figures;
    std::istringstream text(FileText(summary));
    for (std::string key, value; text >> key >> value;)
        figures[key] = std::atol(value.c_str());
    const long rovers = kMounts * roversPerMount;
    EXPECT_EQ(figures["clients"], rovers) << FileText(output);
    EXPECT_EQ(figures["exact"], rovers) << FileText(output);
    EXPECT_GT(most[0], rovers / 4) << "edge 1 served too few rovers";
    EXPECT_GT(most[1], rovers / 4) << "edge 2 served too few rovers";
    std::printf("topology: %ld rovers on %d mountpoints, %ld byte-exact; at most %.0f and %.0f on the edges\n",
                rovers, kMounts, figures["exact"], most[0], most[1]);
    RecordProperty("rovers", int(rovers));
    RecordProperty("byte_exact", int(figures["exact"]));
}

// An edge killed: its rovers reconnect through the balancer, land on the other edge and receive
// again within seconds; the rovers of the other edge keep their connections.
TEST_F(Topology, RoversOfAKilledEdgeReconnectToTheOther) {
    StartCasters();
    ASSERT_TRUE(StartBalancer()) << FileText(m_strBalancerLog);
    CStation station(m_pNet->Ns("lb"), m_nBalancerPort, MountName(0));
    ASSERT_TRUE(station.Begin());

    CInHost in(m_pNet->Ns("lb"));
    std::vector<std::unique_ptr<CPeer>> rovers;
    for (int i = 0; i < 40; ++i) {
        rovers.push_back(Attach(m_nBalancerPort, MountName(0), 30000));
        ASSERT_TRUE(rovers.back()) << "rover " << i << " was not served";
    }
    for (auto& r : rovers)
        ASSERT_NE(r->ReadUntil("block ", 10000).find("block "), std::string::npos);
    ASSERT_GT(RoversOn("e1"), 0);
    ASSERT_GT(RoversOn("e2"), 0);

    const Clock::time_point killed = Clock::now();
    Caster("e1").Kill();
    // A rover of the surviving edge receives a block sent after the kill on its old connection;
    // one of the killed edge is closed, and they all reconnect at once, as real rovers would.
    const std::string later = BlockText(station.Block() + 1);
    std::vector<size_t> closed;
    for (size_t i = 0; i < rovers.size(); ++i) {
        if (rovers[i]->ReadUntil(later, 20000).find(later) != std::string::npos) continue;
        ASSERT_TRUE(rovers[i]->Closed()) << "a rover was neither served nor closed";
        closed.push_back(i);
    }
    const std::string request = "GET /" + MountName(0) + " HTTP/1.0\r\nUser-Agent: NTRIP rover\r\n" + kRoverAuth + "\r\n";
    for (size_t i : closed) {
        rovers[i] = std::make_unique<CPeer>(m_nBalancerPort);
        rovers[i]->Send(request);
    }
    double slowest = 0;
    for (size_t i : closed) {
        // One refused on the way (a balancer that did not know yet) asks again, as a rover does.
        if (!rovers[i]->ReadUntil("station", 15000).starts_with("ICY 200 OK\r\n"))
            rovers[i] = Attach(m_nBalancerPort, MountName(0), 60000);
        ASSERT_TRUE(rovers[i]) << "a rover of the killed edge was not served again";
        ASSERT_NE(rovers[i]->ReadUntil("station", 15000).find("station"), std::string::npos);
        slowest = std::max(slowest, SecondsSince(killed));
    }
    const size_t moved = closed.size();
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved, rovers.size()) << "the other edge's rovers were dropped too";
    EXPECT_LT(slowest, 30.0);
    std::printf("topology: %zu of %zu rovers moved to the other edge, the last receiving %.2f s after the kill\n",
                moved, rovers.size(), slowest);
    RecordProperty("rovers_moved", int(moved));
    RecordProperty("reconnect_ms", int(slowest * 1000));
}

// An origin killed: the edges' relays fail over to the other origin that has the mountpoint, and
// their rovers stay connected through a gap in the stream.
TEST_F(Topology, AKilledOriginLeavesTheRoversAGapNotADrop) {
    StartCasters();
    ASSERT_TRUE(StartBalancer()) << FileText(m_strBalancerLog);
    // Two stations for one mountpoint: the balancer gives the second to the origin with fewer
    // connections, so each origin has one.
    CStation first(m_pNet->Ns("lb"), m_nBalancerPort, MountName(0), "first");
    ASSERT_TRUE(first.Begin());
    CStation second(m_pNet->Ns("lb"), m_nBalancerPort, MountName(0), "second");
    ASSERT_TRUE(second.Begin());
    ASSERT_EQ(SourcesOn("o1"), 1);
    ASSERT_EQ(SourcesOn("o2"), 1);

    CInHost in(m_pNet->Ns("lb"));
    std::vector<std::unique_ptr<CPeer>> rovers;
    for (int i = 0; i < 10; ++i) {
        rovers.push_back(Attach(m_nBalancerPort, MountName(0), 30000));
        ASSERT_TRUE(rovers.back()) << "rover " << i << " was not served";
    }
    // Both edges relay from the first origin they list; the other one's station is what follows.
    std::string served;
    for (auto& r : rovers) {
        const std::string got = r->ReadUntil(" station", 10000);
        const size_t from = got.find(" from the ");
        ASSERT_NE(from, std::string::npos);
        if (served.empty()) served = got.substr(from);
        EXPECT_EQ(got.substr(from), served) << "the edges relay from different origins";
    }
    const bool fromFirst = served.find("from the first") != std::string::npos;
    const std::string relayed = fromFirst ? "o1" : "o2";
    const std::string other = fromFirst ? "from the second" : "from the first";

    const Clock::time_point killed = Clock::now();
    Caster(relayed).Kill();
    double slowest = 0;
    for (auto& r : rovers) {
        const std::string more = r->ReadUntil(other, 30000);
        ASSERT_NE(more.find(other), std::string::npos) << "a rover " << (r->Closed() ? "was dropped" : "got nothing new");
        slowest = std::max(slowest, SecondsSince(killed));
    }
    EXPECT_LT(slowest, 30.0);
    std::printf("topology: the edges failed over to the other origin; the last of %zu rovers received it %.2f s "
                "after the kill\n", rovers.size(), slowest);
    RecordProperty("failover_ms", int(slowest * 1000));
}

// The relay of a mountpoint stops LINGER seconds after its last rover left, not before.
TEST_F(Topology, TheRelayStopsLingerSecondsAfterTheLastRoverLeft) {
    StartCasters();
    ASSERT_TRUE(StartBalancer()) << FileText(m_strBalancerLog);
    CStation station(m_pNet->Ns("lb"), m_nBalancerPort, MountName(0), "first");
    ASSERT_TRUE(station.Begin());
    std::unique_ptr<CPeer> rover;
    {
        CInHost in(m_pNet->Ns("lb"));
        rover = Attach(m_nBalancerPort, MountName(0), 30000);
        ASSERT_TRUE(rover);
        ASSERT_NE(rover->ReadUntil("block ", 10000).find("block "), std::string::npos);
    }
    const std::string started = "Edge relay " + MountName(0) + " started";
    const std::string stopped = "Edge relay " + MountName(0) + " stopped";
    CCasterProcess& edge = Caster("e1").Log().Count(started) > 0 ? Caster("e1") : Caster("e2");
    ASSERT_EQ(edge.Log().Count(started), 1u);
    rover.reset();
    const Clock::time_point left = Clock::now();
    ASSERT_TRUE(edge.Log().Logged(stopped, 1, 60000)) << "the relay did not stop";
    const double after = SecondsSince(left);
    EXPECT_GE(after, kLingerSeconds - 0.5) << "the relay stopped before its linger time";
    std::printf("topology: the relay stopped %.2f s after its last rover left (LINGER=%d)\n", after, kLingerSeconds);
}

} // namespace
