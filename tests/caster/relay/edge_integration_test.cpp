// Edge mode between real programs: casters as origins with sources uploading, an edge caster in
// front of them, and fake origins played by the test for the ones that misbehave. Rovers at the
// edge ask for the origins' mountpoints by their own names.
#include "RelayPeers.h"

#include <signal.h>

#include <cstdio>
#include <functional>

using namespace relaytest;

namespace {

const std::string kAuthBob = "Authorization: Basic Ym9iOkJPQktFWTAx\r\n";     // bob:BOBKEY01
const std::string kAuthCarol = "Authorization: Basic Y2Fyb2w6Q0FST0xLRVk=\r\n"; // carol:CAROLKEY

// The [EDGE] section for origins (ports on 127.0.0.1, or whole entries), short times.
std::string EdgeIni(const std::vector<std::string>& origins, const std::string& extra = "") {
    std::string list;
    for (const std::string& o : origins)
        list += (list.empty() ? "" : ",") + (o.find(':') == std::string::npos ? "127.0.0.1:" + o : o);
    return "[EDGE]\r\nORIGINS=" + list + "\r\nUSER=alice\r\nKEY=ALICEKEY\r\nLINGER=1\r\nTABLEREFRESH=1\r\nTIMEOUT=2\r\n" +
           extra;
}

// An uploading source of alice whose pieces are numbered lines: "<tag><6-digit number>" and
// padding to 64 bytes with the line end, so a receiver can tell each piece and its order.
class CSource {
public:
    CSource(int port, const std::string& mount, char tag) : m_peer(port), m_cTag(tag) {
        m_bOk = m_peer.Send("SOURCE alice@ALICEKEY /" + mount + "\r\nSource-Agent: NTRIP test/1.0\r\n\r\n") &&
                m_peer.Read(12) == "ICY 200 OK\r\n";
    }
    bool Ok() const { return m_bOk; }
    bool Send() {
        char line[80];
        snprintf(line, sizeof line, "%c%06d", m_cTag, m_nNext++);
        std::string piece = line;
        piece.resize(63, '.');
        piece += '\n';
        m_strSent += piece;
        return m_peer.Send(piece);
    }
    const std::string& Sent() const { return m_strSent; }
    void Close() { m_peer.Close(); }

private:
    CPeer m_peer;
    char m_cTag;
    int m_nNext = 0;
    bool m_bOk = false;
    std::string m_strSent;
};

// Whether got is a run of whole pieces of a's stream followed by a run of whole pieces of b's
// (each run contiguous, none repeated or cut; either may be empty).
::testing::AssertionResult RunsOf(const std::string& got, const std::string& a, const std::string& b) {
    size_t at = 0;
    for (const std::string* sent : {&a, &b}) {
        if (at == got.size()) break;
        // The run begins at the piece of the sender whose line starts here.
        const size_t lineEnd = got.find('\n', at);
        if (lineEnd == std::string::npos) return ::testing::AssertionFailure() << "a cut piece at byte " << at;
        const size_t from = sent->find(got.substr(at, lineEnd + 1 - at));
        if (from == std::string::npos) continue; // nothing of this sender
        size_t n = 0;
        while (at + n < got.size() && from + n < sent->size() && got[at + n] == (*sent)[from + n])
            ++n;
        if (n % 64 != 0) return ::testing::AssertionFailure() << "a piece cut at byte " << at + n;
        at += n;
    }
    if (at != got.size())
        return ::testing::AssertionFailure() << "bytes " << at << ".. of " << got.size()
                                             << " are no continuation: " << got.substr(at, 64);
    return ::testing::AssertionSuccess();
}

std::string Table(int port, const std::string& auth) {
    CPeer p(port);
    p.Send("GET / HTTP/1.0\r\nUser-Agent: NTRIP test/1.0\r\n" + auth + "\r\n");
    return p.ReadUntil("ENDSOURCETABLE", 5000);
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A rover's request at the edge, without waiting for the reply.
std::unique_ptr<CPeer> Ask(int port, const std::string& auth, const std::string& mount) {
    auto p = std::make_unique<CPeer>(port);
    p->Send("GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP test/1.0\r\n" + auth + "\r\n");
    return p;
}

TEST(Edge, UnionTableOnDemandSharedRelayAndLinger) {
    CCaster a("edge-origin-a");
    CCaster b("edge-origin-b");
    ASSERT_TRUE(a.Start()) << a.Output();
    ASSERT_TRUE(b.Start()) << b.Output();
    CSource m1(a.Port(), "M1", 'A'), sharedA(a.Port(), "SHARED", 'S'), sharedB(b.Port(), "SHARED", 'T'),
        m2(b.Port(), "M2", 'B');
    ASSERT_TRUE(m1.Ok() && sharedA.Ok() && sharedB.Ok() && m2.Ok());

    CCaster edge("edge");
    edge.WriteHome("caster.ini", EdgeIni({std::to_string(a.Port()), std::to_string(b.Port())}));
    // A relay definition of the same name puts its white list on SHARED: alice only. (Its own
    // worker finds nobody on its port and ends.)
    CPortReservation nobody;
    edge.WriteHome("relaymnt.dat", "1700000000\t127.0.0.1\t" + std::to_string(nobody.Port()) +
                                       "\tx\ty\tSHARED\tSHARED\t\t\t\t\t1\t0\t,alice@ALICEKEY,\t\r\n");
    ASSERT_TRUE(edge.Start()) << edge.Output();
    CSource localM2(edge.Port(), "M2", 'L');
    ASSERT_TRUE(localM2.Ok());

    // Every origin mountpoint once; the edge's own M2 in place of origin B's.
    std::string table;
    ASSERT_TRUE(WaitUntil([&] {
        table = Table(edge.Port(), kAuthAlice);
        return table.find("STR;M1;") != std::string::npos && table.find("STR;SHARED;") != std::string::npos;
    })) << table;
    EXPECT_EQ(Occurrences(table, "STR;SHARED;"), 1u) << table;
    EXPECT_EQ(Occurrences(table, "STR;M2;"), 1u) << table;
    EXPECT_NE(table.find("STR;M2;;"), std::string::npos) << "the edge's own line: " << table;

    // Two rovers of different accounts ask for M1: one relay carries it to both.
    auto r1 = Ask(edge.Port(), kAuthBob, "M1");
    auto r2 = Ask(edge.Port(), kAuthAlice, "M1");
    ASSERT_EQ(r1->Read(12), "ICY 200 OK\r\n");
    ASSERT_EQ(r2->Read(12), "ICY 200 OK\r\n");
    EXPECT_TRUE(edge.Log().Logged("Edge relay M1 started from 127.0.0.1:" + std::to_string(a.Port())));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(m1.Send());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(r1->Read(m1.Sent().size()), m1.Sent());
    EXPECT_EQ(r2->Read(m1.Sent().size()), m1.Sent());
    EXPECT_EQ(a.Log().Count("NtripClient M1(alice) was connected."), 1u);

    // The relay definition's white list decides who gets SHARED.
    EXPECT_FALSE(TryAttach(edge.Port(), kAuthBob, "SHARED"));
    EXPECT_TRUE(AttachClient(edge.Port(), kAuthAlice, "SHARED"));

    // A local mountpoint of the rover's account wins over the origin's of the same name.
    auto local = AttachClient(edge.Port(), kAuthAlice, "M2");
    ASSERT_TRUE(local);
    ASSERT_TRUE(localM2.Send());
    EXPECT_EQ(local->Read(64), localM2.Sent());

    // An account added to lic.dat and reloaded by SIGHUP may receive the relayed mountpoint.
    EXPECT_FALSE(TryAttach(edge.Port(), kAuthCarol, "M1"));
    edge.WriteHome("lic.dat", kAccounts + "00003 carol CAROLKEY x 0 0 0 c\r\n");
    ASSERT_EQ(kill(edge.Pid(), SIGHUP), 0);
    EXPECT_TRUE(AttachClient(edge.Port(), kAuthCarol, "M1"));

    // Linger: once the last rover has gone the relay stops after LINGER (1 s).
    r1.reset();
    r2.reset();
    EXPECT_TRUE(edge.Log().Logged("Edge relay M1 stopped (no rover for 1 s)."));
}

// Origin A's stream goes away (its source, or the whole origin): the relay continues from B and
// the rover, still connected, gets whole pieces of A then whole pieces of B.
TEST(Edge, FailoverKeepsTheRover) {
    for (bool stopOrigin : {false, true}) {
        SCOPED_TRACE(stopOrigin ? "origin A stopped" : "origin A's source closed");
        CCaster a("edge-fo-a");
        CCaster b("edge-fo-b");
        ASSERT_TRUE(a.Start()) << a.Output();
        ASSERT_TRUE(b.Start()) << b.Output();
        CSource sa(a.Port(), "FO", 'A'), sb(b.Port(), "FO", 'B');
        ASSERT_TRUE(sa.Ok() && sb.Ok());
        CCaster edge("edge-fo");
        edge.WriteHome("caster.ini", EdgeIni({std::to_string(a.Port()), std::to_string(b.Port())}));
        ASSERT_TRUE(edge.Start()) << edge.Output();
        ASSERT_TRUE(WaitUntil([&] { return Table(edge.Port(), kAuthBob).find("STR;FO;") != std::string::npos; }));

        auto rover = AttachClient(edge.Port(), kAuthBob, "FO");
        ASSERT_TRUE(rover);
        std::string got;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(sa.Send() && sb.Send());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        got += rover->Read(sa.Sent().size(), 5000);
        ASSERT_GT(got.size(), 0u);
        if (stopOrigin)
            a.Stop();
        else
            sa.Close();
        // B keeps sending; the rover gets it within a few seconds.
        ASSERT_TRUE(WaitUntil(
            [&] {
                sb.Send();
                got += rover->Read(1 << 20, 100);
                return got.find("B0") != std::string::npos && got.size() - got.find("B0") >= 20 * 64;
            },
            15000))
            << "the rover got no stream from origin B";
        EXPECT_FALSE(rover->Closed());
        EXPECT_TRUE(RunsOf(got, sa.Sent(), sb.Sent()));
        EXPECT_TRUE(edge.Log().Logged("Edge relay FO continues from 127.0.0.1:" + std::to_string(b.Port())));
    }
}

// An origin reached over TLS: its certificate is checked against TLSCA and its address; one
// signed by nobody the edge trusts gives no table (and so no relay).
TEST(Edge, OriginOverTls) {
    const std::string openssl = "/usr/bin/openssl";
    if (!Executable(openssl)) GTEST_SKIP() << "openssl is not installed";
    CCaster origin("edge-tls-origin");
    CPortReservation tlsHold;
    ASSERT_GT(tlsHold.Port(), 0);
    auto makeCert = [&](const std::string& name) {
        const std::string cmd = openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                                          " -keyout '" + origin.Home() + "/" + name + ".key' -out '" + origin.Home() +
                                "/" + name + ".crt' >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    };
    ASSERT_TRUE(makeCert("tls") && makeCert("other"));
    origin.WriteHome("caster.ini", "[TLS]\r\nPORT=" + std::to_string(tlsHold.Port()) + "\r\nCERT=tls.crt\r\nKEY=tls.key\r\n");
    ASSERT_TRUE(origin.Start()) << origin.Output();
    CSource source(origin.Port(), "SEC", 'S');
    ASSERT_TRUE(source.Ok());

    for (const std::string ca : {"tls.crt", "other.crt"}) {
        SCOPED_TRACE(ca);
        CCaster edge("edge-tls");
        edge.WriteHome("caster.ini", EdgeIni({"tls://127.0.0.1:" + std::to_string(tlsHold.Port())},
                                             "TLSCA=" + origin.Home() + "/" + ca + "\r\n"));
        ASSERT_TRUE(edge.Start()) << edge.Output();
        if (ca == "other.crt") {
            EXPECT_TRUE(edge.Log().Logged("not read (TLS: "));
            EXPECT_EQ(Table(edge.Port(), kAuthBob).find("STR;SEC;"), std::string::npos);
            continue;
        }
        auto rover = AttachClient(edge.Port(), kAuthBob, "SEC");
        ASSERT_TRUE(rover);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(source.Send());
        EXPECT_EQ(rover->Read(source.Sent().size()), source.Sent());
    }
}

// A fake origin played by the test: every connection is handed to the behaviour with its first
// request, on a thread of its own; all end with the object.
class CFakeOrigin {
public:
    using Behaviour = std::function<void(CConn&, const std::string& request, const std::atomic<bool>& stop)>;
    explicit CFakeOrigin(Behaviour behaviour) : m_listen(ListenLoopback()), m_fnBehaviour(std::move(behaviour)) {
        m_thread = std::thread([this] { _Accept(); });
    }
    ~CFakeOrigin() {
        m_bStop = true;
        m_thread.join();
        for (std::thread& t : m_handlers)
            t.join();
        close(m_listen);
    }
    int Port() const { return PortOf(m_listen); }

private:
    void _Accept() {
        while (!m_bStop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_handlers.emplace_back([this, fd] {
                CConn conn(fd);
                const std::string request = conn.Read(5000, "\r\n\r\n");
                m_fnBehaviour(conn, request, m_bStop);
            });
        }
    }
    int m_listen;
    Behaviour m_fnBehaviour;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::vector<std::thread> m_handlers;
};

void Idle(const std::atomic<bool>& stop) {
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

const std::string kFakeTable = "SOURCETABLE 200 OK\r\n\r\nSTR;SLOW;slow;RTCM 3\r\nSTR;SIL;silent;RTCM 3\r\n"
                               "ENDSOURCETABLE\r\n";

// A rover asking while the relay connects waits for it and then streams; one whose origin never
// answers gets the missing mountpoint's reply, in bounded time.
TEST(Edge, RoverWaitsWhileTheRelayConnects) {
    CFakeOrigin fake([](CConn& c, const std::string& request, const std::atomic<bool>& stop) {
        if (request.rfind("GET / ", 0) == 0) {
            c.Send(kFakeTable);
        } else if (request.rfind("GET /SLOW ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            c.Send("ICY 200 OK\r\n");
            for (int i = 0; i < 30 && !stop; ++i) {
                c.Send("slow-block-" + std::to_string(i) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        Idle(stop);
    });
    CCaster edge("edge-wait");
    edge.WriteHome("caster.ini", EdgeIni({std::to_string(fake.Port())}));
    ASSERT_TRUE(edge.Start()) << edge.Output();
    ASSERT_TRUE(WaitUntil([&] { return Table(edge.Port(), kAuthBob).find("STR;SLOW;") != std::string::npos; }));

    auto slow = Ask(edge.Port(), kAuthBob, "SLOW");
    auto silent = Ask(edge.Port(), kAuthBob, "SIL");
    EXPECT_EQ(slow->ReadUntil("slow-block-3\n", 10000).substr(0, 25), "ICY 200 OK\r\nslow-block-0\n");
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = silent->ReadUntil("ENDSOURCETABLE", 30000);
    EXPECT_EQ(reply.rfind("SOURCETABLE 200 OK", 0), 0u) << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(25));
}

// Origins that misbehave cost the edge bounded time and memory and never stall a rover of a
// good origin's mountpoint.
TEST(Edge, BadOriginsLeaveOtherRoversAlone) {
    struct Case {
        const char* name;
        CFakeOrigin::Behaviour behaviour;
        std::string logged;
    } cases[] = {
        {"garbage",
         [](CConn& c, const std::string&, const std::atomic<bool>&) {
             c.Send(std::string("\x16\x03\x01garbage\0\xff\r\n\r\n", 16));
         },
         "not read (not a source table: \""},
        {"silence", [](CConn&, const std::string&, const std::atomic<bool>& stop) { Idle(stop); },
         "not read (origin silent)"},
        {"endless table",
         [](CConn& c, const std::string&, const std::atomic<bool>& stop) {
             c.Send("SOURCETABLE 200 OK\r\n\r\n");
             std::string lines;
             for (int i = 0; i < 1000; ++i)
                 lines += "STR;HUGE" + std::to_string(i) + ";" + std::string(200, 'x') + "\r\n";
             lines += "STR;LONG" + std::string(100000, 'y') + "\r\n";
             for (int sent = 0; !stop && sent < 10 << 20; sent += int(lines.size()))
                 if (!c.Send(lines)) break;
             Idle(stop);
         },
         "table cut at 4194304 bytes"},
    };
    CCaster good("edge-bad-good");
    ASSERT_TRUE(good.Start()) << good.Output();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mount = "OK" + std::to_string(++n);
        CSource ok(good.Port(), mount, 'G');
        ASSERT_TRUE(ok.Ok());
        CFakeOrigin fake(c.behaviour);
        CCaster edge("edge-bad");
        edge.WriteHome("caster.ini", EdgeIni({std::to_string(fake.Port()), std::to_string(good.Port())}));
        ASSERT_TRUE(edge.Start()) << edge.Output();
        auto rover = AttachClient(edge.Port(), kAuthBob, mount);
        ASSERT_TRUE(rover);
        // The rover streams throughout (every piece arrives within a second of its sending) while
        // the edge reads the bad origin's table again and again.
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5) ||
               edge.Log().Count(c.logged) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not logged: " << c.logged;
            ASSERT_TRUE(ok.Send());
            got += rover->Read(ok.Sent().size() - got.size(), 1000);
            ASSERT_EQ(got.size(), ok.Sent().size()) << "the rover stalled";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(got, ok.Sent());
    }
}

} // namespace
