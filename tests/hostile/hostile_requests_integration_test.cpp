// The real caster against hostile and clumsy requests: connections that never complete a
// request, too many of them from one address, requests split over TCP segments, password
// guessing, a source table far larger than a send buffer, and mountpoint names without bounds.
// A legitimate rover is checked byte for byte during and after each attack.
#include "HostileHarness.h"

#include <sstream>

using namespace hostile;

namespace {

class HostileRequests : public CasterFixture {};

constexpr size_t MAX_NAME = 100;

} // namespace

// Regression: any byte counted as activity, so a connection trickling a byte at a time, or one
// whose request nobody answers, was never closed.
TEST_F(HostileRequests, RequestDeadlineClosesTricklersAndUnansweredRequests) {
    StartCaster("[LIMITS]\r\nREQUESTTIMEOUT=2\r\n");
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();

    CPeer trickler(m_nPort);
    CPeer unanswered(m_nPort);
    ASSERT_TRUE(unanswered.Send("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string slow = "GET /Ntrip.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 60 && !closed; ++i) {
        closed = !trickler.Send(std::string(1, slow[i % slow.size()])) || trickler.WaitClosed(250);
    }
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed) << "a connection trickling one byte every 250 ms was never closed";
    EXPECT_GE(after, 1.5) << "closed before its request deadline";
    EXPECT_TRUE(unanswered.WaitClosed(10000)) << "an unanswered request kept its connection";
    EXPECT_TRUE(Logged("request deadline("));
    EXPECT_TRUE(stream.Flows()) << stream.Error();

    // Admitted sources and rovers are not held to the deadline.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(stream.Flows()) << "after the deadline: " << stream.Error();
}

TEST_F(HostileRequests, PerAddressCapRefusesExcessAtAccept) {
    StartCaster("[LIMITS]\r\nPENDINGPERADDRESS=8\r\n");
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();

    // Connections count against the cap once they have waited a second without a request.
    std::vector<std::unique_ptr<CPeer>> waiting;
    for (int i = 0; i < 8; ++i)
        waiting.push_back(std::make_unique<CPeer>(m_nPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::make_unique<CPeer>(m_nPort));
    int refused = 0;
    for (auto& p : waiting)
        refused += p->WaitClosed(300) ? 1 : 0;
    EXPECT_EQ(refused, 4) << "8 connections without a request for a second from one address, cap 8, then 4 more";
    EXPECT_TRUE(Logged("per-address limit of connections without a request reached"));

    // Another address is not affected, and the rover's stream goes on.
    CPeer other(m_nPort, "127.0.0.2");
    ASSERT_TRUE(other.Send(RoverGet(kUser, kKey, "")));
    EXPECT_EQ(other.ReadLine(10000), "SOURCETABLE 200 OK");
    EXPECT_TRUE(stream.Flows()) << stream.Error();

    // A connection that completes its request no longer counts: room for a new one.
    waiting.clear();
    ASSERT_TRUE(WaitUntil(
        [&] {
            CPeer p(m_nPort);
            return p.Send(RoverGet(kUser, kKey, "")) && p.ReadLine(2000) == "SOURCETABLE 200 OK";
        },
        10000));
    ASSERT_TRUE(stream.AddRover("127.0.0.1"));
    EXPECT_TRUE(stream.Flows()) << "after the attack: " << stream.Error();
}

// Regression: a request was parsed from its first receive only, so a client whose headers
// arrived in two TCP segments was refused or ignored.
TEST_F(HostileRequests, RequestSplitInTwoSegmentsIsAdmitted) {
    StartCaster();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();

    const std::string get = RoverGet(kUser, kKey, "MP1");
    struct Split {
        const char* name;
        size_t at;
    };
    const Split splits[] = {
        {"inside the method", 2},
        {"inside the credentials", get.find("Basic ") + 9},
        {"before the blank line", get.size() - 2},
        {"between the CR and LF of the blank line", get.size() - 1},
    };
    for (const Split& s : splits) {
        CPeer rover(m_nPort, "127.0.0.2");
        ASSERT_TRUE(rover.Send(get.substr(0, s.at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(rover.Send(get.substr(s.at)));
        EXPECT_EQ(rover.ReadLine(10000), "ICY 200 OK") << s.name;
    }

    // A source whose request comes in two segments is admitted and its stream flows.
    CPeer source(m_nPort);
    const std::string upload = SourceV1(kUser, kKey, "SPLIT");
    ASSERT_TRUE(source.Send(upload.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(source.Send(upload.substr(10)));
    EXPECT_EQ(source.ReadLine(10000), "ICY 200 OK");
    CPeer rover(m_nPort, "127.0.0.2");
    ASSERT_TRUE(rover.Send(RoverGet(kUser, kKey, "SPLIT")));
    ASSERT_EQ(rover.Read(12), "ICY 200 OK\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string data = ReadData("uscl00chl0_all_types_1epoch.rtcm3").substr(0, 2000);
    ASSERT_TRUE(source.Send(data));
    EXPECT_TRUE(rover.Read(data.size()) == data) << "the split source's stream differs";
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}

// Regression: wrong passwords cost nothing to try: no slow-down and a log line per attempt.
TEST_F(HostileRequests, LoginBackOffSparesOtherAddresses) {
    StartCaster();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin("127.0.0.2"));
    stream.Run();

    const int attempts = 40;
    int answered401 = 0;
    for (int i = 0; i < attempts; ++i) {
        CPeer guess(m_nPort);
        ASSERT_TRUE(guess.Send(RoverGet(kUser, "GUESS" + std::to_string(100 + i), "MP1")));
        answered401 += guess.ReadLine(10000) == "HTTP/1.0 401 Unauthorized" ? 1 : 0;
    }
    // Every attempt is answered with the usual refusal, checked or not.
    EXPECT_EQ(answered401, attempts);
    // The right key from the guessing address is refused during its back-off...
    {
        CPeer blocked(m_nPort);
        ASSERT_TRUE(blocked.Send(RoverGet(kUser, kKey, "MP1")));
        EXPECT_EQ(blocked.ReadLine(10000), "HTTP/1.0 401 Unauthorized");
    }
    // ...while a correct login from another address is served at once, byte for byte.
    ASSERT_TRUE(stream.AddRover("127.0.0.2"));
    EXPECT_TRUE(stream.Flows()) << stream.Error();

    // One summary line instead of a line per refused attempt.
    ASSERT_TRUE(Logged("Login back-off for 127.0.0.1:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(m_log.Count("Login back-off for 127.0.0.1:"), 1u);
    EXPECT_LE(m_log.Count("send 401 to Client 127.0.0.1"), 12u);
    // Connections from the address in back-off log nothing of their own either.
    EXPECT_LT(m_log.Count("127.0.0.1:"), size_t(attempts));
}

// A source table far larger than a send buffer reaches the client whole.
TEST_F(HostileRequests, LargeSourceTableDeliveredWhole) {
    StartCaster();
    const int sources = 30;
    std::vector<std::unique_ptr<CPeer>> peers;
    for (int i = 0; i < sources; ++i) {
        auto p = std::make_unique<CPeer>(m_nPort);
        std::string str = "BIG" + std::to_string(i) + ";" + std::string(7000, char('a' + i % 26));
        ASSERT_TRUE(p->Send(SourceV1(kUser, kKey, "BIG" + std::to_string(i), "STR: " + str + "\r\n")));
        ASSERT_EQ(p->ReadLine(10000), "ICY 200 OK") << "source " << i;
        peers.push_back(std::move(p));
    }
    CPeer client(m_nPort, "127.0.0.2");
    ASSERT_TRUE(client.Send(RoverGet(kUser, kKey, "")));
    std::string reply = client.ReadAll(20000);
    size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    size_t lengthAt = reply.find("Content-Length: ");
    ASSERT_NE(lengthAt, std::string::npos);
    size_t announced = std::stoul(reply.substr(lengthAt + 16));
    EXPECT_GE(announced, 200000u);
    EXPECT_EQ(reply.size() - head - 4, announced);
    EXPECT_TRUE(reply.ends_with("ENDSOURCETABLE\r\n"));
    for (int i = 0; i < sources; ++i)
        EXPECT_NE(reply.find("STR;BIG" + std::to_string(i) + ";"), std::string::npos) << i;
}

// Mountpoint names are 1-100 printable bytes without blanks; others get the bad-request reply and
// leave no statistics record behind.
TEST_F(HostileRequests, MountpointNameTable) {
    StartCaster();
    struct Case {
        std::string name;
        bool admitted;
    };
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"\t", false},
        {std::string(101, 'L'), false},
        {"ctl\x01name", false},
        {"del\x7fname", false},
        {"zw\xe2\x80\x8bspace", false}, // zero-width space
        {"nbsp\xc2\xa0", false},
        {"bad\xc3", false}, // cut UTF-8
        {std::string(100, 'K'), true},
        {"Caf\xc3\xa9", true},
        {"RTCM3_EPH-01", true},
    };
    std::vector<std::unique_ptr<CPeer>> admitted;
    for (const Case& c : cases) {
        for (int version : {1, 2}) {
            auto p = std::make_unique<CPeer>(m_nPort);
            if (version == 1) {
                ASSERT_TRUE(p->Send(SourceV1(kUser, kKey, c.name)));
            } else {
                // An NTRIP 2.0 name ends at a blank of the request line: those cases are version 1's.
                if (c.name.find_first_of(" \t") != std::string::npos) continue;
                // The admitted names of version 1 are still published: version 2 takes another.
                std::string name = c.name;
                if (c.admitted) name.size() < MAX_NAME ? void(name += '2') : void(name.back() = '2');
                ASSERT_TRUE(p->Send("POST /" + name + " HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" +
                                    Basic(kUser, kKey) + "User-Agent: NTRIP hostile-test\r\n\r\n"));
            }
            // "Error - Bad Request" has no line end: it is read until it is whole.
            std::string line = p->ReadWhile(
                [](const std::string& t) {
                    return t.find("\r\n") != std::string::npos || t == "Error - Bad Request";
                },
                10000);
            line = line.substr(0, line.find("\r\n"));
            std::string want = c.admitted
                                   ? (version == 1 ? "ICY 200 OK" : "HTTP/1.1 200 OK")
                                   : (version == 1 ? "Error - Bad Request" : "HTTP/1.1 501 Bad Request");
            EXPECT_EQ(line, want) << "version " << version << " name \"" << c.name << "\"";
            if (c.admitted) admitted.push_back(std::move(p));
        }
    }
    admitted.clear();
    // The statistics written at stop hold records of the admitted names only.
    ASSERT_EQ(StopCaster(), 0);
    std::string stats = FileText(m_strHome + "/totalpas.txt");
    EXPECT_NE(stats.find("RTCM3_EPH-01@ALICEKEY"), std::string::npos) << stats;
    EXPECT_EQ(stats.find(",@ALICEKEY,"), std::string::npos) << stats;
    EXPECT_EQ(stats.find(",   @ALICEKEY,"), std::string::npos) << stats;
    EXPECT_EQ(stats.find(std::string(101, 'L')), std::string::npos);
    EXPECT_EQ(stats.find("ctl"), std::string::npos);
}

namespace {

// Sockets of the caster's listening port in CLOSE-WAIT: the peer has closed and the caster has
// not noticed.
size_t CloseWaitCount(int port) {
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ..."; addresses are HEX:PORT in hexadecimal.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
        }
    }
    return n;
}

} // namespace

// Regression: when a connection's last bytes and its FIN arrived together, the receive took the
// short read for "nothing more to read" and never saw the end of stream: the socket stayed in
// CLOSE-WAIT until a deadline (a flood of such connections took the caster's descriptors), and a
// source that closed right after its last block stayed registered, so its reconnect was refused.
TEST_F(HostileRequests, LastBytesWithCloseAreNoticedAtOnce) {
    // Neither the request deadline nor the per-address cap may be what closes them.
    StartCaster("[LIMITS]\r\nREQUESTTIMEOUT=120\r\nPENDINGPERADDRESS=0\r\n");
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();

    // Part of a request, then close: data and FIN in one go.
    const int partial = 300;
    for (int i = 0; i < partial; ++i) {
        CPeer p(m_nPort, "127.0.0." + std::to_string(10 + i % 50));
        ASSERT_TRUE(p.Send("GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP half"));
    }
    EXPECT_TRUE(WaitUntil([&] { return CloseWaitCount(m_nPort) == 0; }, 5000))
        << CloseWaitCount(m_nPort) << " of " << partial
        << " connections that sent part of a request and closed are still in CLOSE-WAIT";
    EXPECT_TRUE(stream.Flows()) << stream.Error();

    // A source sends its last block and closes at once; its reconnect is admitted well within the
    // silence rule's 10 s.
    const std::string block = ReadData("uscl00chl0_all_types_1epoch.rtcm3").substr(0, 1500);
    for (int trial = 0; trial < 6; ++trial) {
        const std::string mount = "LAST" + std::to_string(trial);
        {
            CPeer source(m_nPort);
            ASSERT_TRUE(source.Send(SourceV1(kUser, kKey, mount)));
            ASSERT_EQ(source.ReadLine(10000), "ICY 200 OK") << "trial " << trial;
            ASSERT_TRUE(source.Send(block));
        }
        std::string reply;
        auto start = std::chrono::steady_clock::now();
        bool admitted = WaitUntil(
            [&] {
                CPeer again(m_nPort);
                if (!again.Send(SourceV1(kUser, kKey, mount))) return false;
                reply = again.ReadLine(10000);
                return reply == "ICY 200 OK";
            },
            4000);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(admitted) << "trial " << trial << ": the reconnect got \"" << reply << "\" for " << took
                              << " s";
        if (!admitted) break;
    }
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}

// Regression: the per-address cap counted every connection without a request, so 500 rovers
// behind one address reconnecting at once (after a restart or a cell handover) were mostly
// refused at accept.
TEST_F(HostileRequests, ReconnectStormFromOneAddressIsServed) {
    StartCaster();
    CLegitStream stream(m_nPort, "MP1");
    ASSERT_TRUE(stream.Begin());
    stream.Run();

    const int rovers = 500;
    std::vector<std::unique_ptr<CPeer>> peers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rovers; ++i) {
        peers.push_back(std::make_unique<CPeer>(m_nPort, "127.0.0.9"));
        ASSERT_TRUE(peers.back()->Ok()) << "rover " << i;
    }
    for (auto& p : peers)
        ASSERT_TRUE(p->Send(RoverGet(kUser, kKey, "MP1")));
    int admitted = 0;
    for (auto& p : peers)
        admitted += p->Read(12, 20000).substr(0, 12) == "ICY 200 OK\r\n" ? 1 : 0;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(admitted, rovers) << "rovers behind one address reconnecting at once, in " << took << " s";
    EXPECT_EQ(m_log.Count("per-address limit of connections without a request reached"), 0u);
    EXPECT_TRUE(stream.Flows()) << stream.Error();
}

// Regression: ESC, BEL and other control characters of a source's STR header reached every
// source table (and the operator's console). They are dropped where the STR is taken in; the
// rest of the announced text is kept as it was.
TEST_F(HostileRequests, StrControlCharactersNeverReachTheSourceTable) {
    StartCaster();
    struct Case {
        std::string mount;
        std::string header;
        std::string announced;
        std::string shown;
    };
    const Case cases[] = {
        {"STRESC", "STR: ", "STRESC;\x1b[2J\x1b]0;title\x07;RTCM 3.2", "STRESC;[2J]0;title;RTCM 3.2"},
        {"STRTAB", "Ntrip-STR: ", "STRTAB;a\tb;\x7f\x01;c", "STRTAB;ab;;c"},
        {"STRC1", "STR: ", "STRC1;\xc2\x9b" "31m;Caf\xc3\xa9", "STRC1;31m;Caf\xc3\xa9"},
    };
    std::vector<std::unique_ptr<CPeer>> sources;
    for (const Case& c : cases) {
        auto p = std::make_unique<CPeer>(m_nPort);
        ASSERT_TRUE(p->Send(SourceV1(kUser, kKey, c.mount, c.header + c.announced + "\r\n")));
        ASSERT_EQ(p->ReadLine(), "ICY 200 OK") << c.mount;
        sources.push_back(std::move(p));
    }
    CPeer rover(m_nPort);
    ASSERT_TRUE(rover.Send("GET / HTTP/1.0\r\nUser-Agent: NTRIP hostile-test\r\n" + Basic(kUser, kKey) + "\r\n"));
    const std::string table = rover.ReadWhile(
        [](const std::string& t) { return t.find("ENDSOURCETABLE\r\n") != std::string::npos; }, 20000);
    ASSERT_NE(table.find("ENDSOURCETABLE\r\n"), std::string::npos) << table;
    for (const Case& c : cases)
        EXPECT_NE(table.find("STR;" + c.shown + "\r\n"), std::string::npos) << c.mount << " in\n" << table;
    for (size_t i = 0; i < table.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(table[i]);
        if (b < 0x20 && b != '\r' && b != '\n') ADD_FAILURE() << "control byte " << int(b) << " at " << i;
        if (b == 0x7f || (b == 0xc2 && i + 1 < table.size() && (static_cast<unsigned char>(table[i + 1]) & 0xE0) == 0x80))
            ADD_FAILURE() << "DEL or C1 control at " << i;
    }
}
