// The NTRIP service in the running engine over loopback sockets: source and client admission
// with every refusal of both protocol versions, private mountpoints, relay access lists, the
// three source-table forms, the fan-out with slow and failing clients, and the supervision
// rules that end silent sources and idle connections.
#include "NtripHarness.h"

#include "caster/stream/StreamAnalyser.h"
#include "tests/caster/stream/stream_analyser_frames.h"

#include <filesystem>

using namespace ntriptest;

namespace {

const std::string kV2Head401 =
    "HTTP/1.1 401 Unauthorized\r\nNtrip-Version: Ntrip/2.0\r\nServer: NTRIP CorvaneCaster\r\n"
    "Date:*\r\nContent-Type: text/html\r\nConnection: close\r\n";

std::string V2Refusal(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nNtrip-Version: Ntrip/2.0\r\nServer: NTRIP CorvaneCaster\r\nDate:*\r\n"
           "Content-Type: text/html\r\nConnection: close\r\n\r\n" +
           body;
}

std::string Client401(const std::string& realm) {
    return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + realm +
           "\"\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
}

const std::string kClient503 =
    "HTTP/1.0 503 ACCOUNT LIMITED\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nAccount Limit:1\r\n";

// The source-table reply around a table text (no Date line: the authorised form).
std::string AuthorisedTable(const std::string& table) {
    return "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(table.size()) + "\r\nConnection: close\r\n\r\n" + table;
}

// Every table ends with the nearest-base mountpoint (on by default).
const std::string kNearStr =
    "STR;NEAR;Nearest base;RTCM3;;;GNSS;CorvaneNet;;0.0;0.0;1;0;Corvane;none;B;N;500;nearest base to the rover's "
    "GGA\r\n";

std::string DefaultStr(const std::string& name, const std::string& format) {
    return "STR;" + name + ";;" + format +
           ";;;GNSS;CorvaneNet;;0.0;0.0;0;0;Corvane;none;B;N;500;CorvaneDefault\r\n";
}

// Pieces of a recorded RTCM 3 stream, cut at arbitrary sizes below 1500 bytes.
std::vector<std::string> Blocks(size_t total) {
    static const std::string data = ReadData("str17_msm7_1006_500s.rtcm3");
    std::vector<std::string> out;
    size_t at = 0, step = 0;
    while (at < std::min(total, data.size())) {
        size_t n = std::min<size_t>(300 + (step++ * 397) % 1200, std::min(total, data.size()) - at);
        out.push_back(data.substr(at, n));
        at += n;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Source admission

TEST_F(NtripFixture, SourceRefusalsOfBothVersions) {
    auto alice = Source(kAlice, "M1");
    auto bob = Source(kBob, "B1");
    ASSERT_NE(FindSource("M1@ALICEKEY"), nullptr);

    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        bool closed;
    };
    const std::string conflict = V2Refusal("409 Conflict", "409 Conflict\r\n");
    const std::string limit = V2Refusal("503 MOUNTPOINT OVER", "503 MOUNTPOINT OVER, LIMIT:1\r\n");
    const std::string unauthorised = kV2Head401 + "\r\n401 Unauthorized\r\n";
    const Case cases[] = {
        {"v1 bad password", SourceV1("alice", "WRONGKEY", "M9"), "ERROR - Bad User or Password\r\n", true},
        {"v1 no user", "SOURCE ALICEKEY /M9\r\n\r\n", "ERROR - Bad User or Password\r\n", true},
        {"v1 '@' first", "SOURCE @ALICEKEY /M9\r\n\r\n", "ERROR - Bad User or Password\r\n", true},
        {"v1 expired", SourceV1("carol", "CAROLKEY", "M9"), "ERROR - User Expired\r\n", true},
        {"v1 disabled", SourceV1("dave", "DAVEKEY1", "M9"), "ERROR - User Disable\r\n", true},
        {"v1 mount taken", SourceV1("alice", "ALICEKEY", "M1"), "ERROR - EXIST MOUNTPOINT\r\n", true},
        {"v1 mount limit", SourceV1("bob", "BOBKEY01", "B2"), "ERROR - MOUNTPOINT OVER THE LIMIT\r\n", true},
        {"v1 no space", "SOURCE ALICEKEY\r\n\r\n", "Error - Bad Request", false},
        {"v2 bad password", SourceV2("alice", "WRONGKEY", "M9"), unauthorised, true},
        {"v2 no credentials", "POST /M9 HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n\r\n", unauthorised, true},
        {"v2 expired", SourceV2("carol", "CAROLKEY", "M9"), unauthorised, true},
        {"v2 disabled", SourceV2("dave", "DAVEKEY1", "M9"), unauthorised, true},
        {"v2 mount taken", SourceV2("alice", "ALICEKEY", "M1"), conflict, true},
        {"v2 mount limit", SourceV2("bob", "BOBKEY01", "B2"), limit, true},
        {"v2 without Ntrip-Version", "POST /M9 HTTP/1.1\r\n" + Basic("alice", "ALICEKEY") + "\r\n",
         "HTTP/1.1 501 Bad Request\r\n", false},
        {"v2 no space", "POST /M9\r\nNtrip-Version: Ntrip/2.0\r\n\r\n", "HTTP/1.1 501 Bad Request\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(c.request));
        if (c.closed) {
            EXPECT_EQ(MaskDate(p.ReadAll()), c.reply);
            EXPECT_TRUE(p.Closed());
        } else {
            EXPECT_EQ(p.Read(c.reply.size()), c.reply);
            EXPECT_FALSE(p.WaitClosed(200)) << "a bad request is left to the idle rule";
        }
    }
    EXPECT_EQ(MountedSources(kAlice.key), 1);
    EXPECT_EQ(MountedSources(kBob.key), 1);
    EXPECT_EQ(FindSource("M9@ALICEKEY"), nullptr);
    EXPECT_TRUE(Logged(234, "Failed to mount:M1(alice) ."));
    EXPECT_TRUE(Logged(234, "Unauthorized user:alice password:*** ."));
    EXPECT_FALSE(LogContains("WRONGKEY")) << "a refused password never reaches the log";
    // The first source still streams.
    auto client = Client(kAlice, "M1", "M1@ALICEKEY");
    ASSERT_TRUE(alice->Send("still streaming"));
    EXPECT_EQ(client->Read(15), "still streaming");
}

// User and mountpoint names with control bytes (terminal escapes here) are refused with the
// ordinary replies before admission: no statistics record is made for them, and no log line
// carries a raw control byte.
TEST_F(NtripFixture, NamesWithControlBytesAreRefusedBeforeTheStatistics) {
    const std::string esc = "\x1b]0;owned\x07\x1b[2J";
    const std::string table = "SOURCETABLE 200 OK\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string replyStart;
    } cases[] = {
        {"v1 user", "SOURCE " + esc + "@ALICEKEY /M\r\n\r\n", "ERROR - Bad User or Password\r\n"},
        {"v1 mountpoint", SourceV1("alice", "ALICEKEY", esc + "zz"), "Error - Bad Request"},
        {"v2 user", SourceV2("al" + esc, "ALICEKEY", "M"), "HTTP/1.1 401 Unauthorized\r\n"},
        {"v2 mountpoint", SourceV2("alice", "ALICEKEY", "M" + esc), "HTTP/1.1 501 Bad Request\r\n"},
        {"client user", ClientGet("al" + esc, "ALICEKEY", "M"), "HTTP/1.0 401 Unauthorized\r\n"},
        {"client mountpoint", ClientGet("alice", "ALICEKEY", "M\x1b[2J", 2), table},
    };
    for (const Case& c : cases) {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(c.request)) << c.name;
        std::string reply = p.ReadAll();
        EXPECT_EQ(reply.substr(0, c.replyStart.size()), c.replyStart) << c.name << ": " << reply;
        EXPECT_TRUE(p.Closed()) << c.name;
    }
    EXPECT_EQ(MountedSources(kAlice.key), 0);
    {
        auto g = Service().ReadLock();
        EXPECT_TRUE(Service().Statistics().Table().empty());
    }
    // The close may reach the peer before the handler that refused has written its line.
    EXPECT_TRUE(WaitUntil([&] { return Logged(234, "Failed to mount:.]0;owned..[2Jzz(alice) ."); }));
    EXPECT_TRUE(WaitUntil([&] { return Logged(234, "Failed to mount:M.]0;owned..[2J(alice) ."); }));
    EXPECT_TRUE(Logged(234, "Unauthorized user:.]0;owned..[2J password:*** ."));
    std::lock_guard<std::mutex> g(m_logLock);
    // The line feeds of the caster's own formats ("\nIOCP Initialed\n.") are the only ones left.
    for (auto& [code, text] : m_arrLog)
        for (char ch : text)
            ASSERT_FALSE(ch != '\n' && (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)) << code << ": " << text;
}

// With the detail switch on (received bytes dumped, every block reported), a session of sources
// and clients of both versions leaves no account key and no credentials in any log line.
TEST_F(NtripFixture, NoLogLineCarriesTheAccountKey) {
    m_window.m_bDetail.store(true);
    {
        auto v1 = Source(kAlice, "K1");
        auto v2 = Source(kAlice, "K2", 2);
        auto c1 = Client(kAlice, "K1", "K1@ALICEKEY");
        auto c2 = Client(kAlice, "K2", "K2@ALICEKEY", 2);
        ASSERT_TRUE(v1->Send("block one"));
        EXPECT_EQ(c1->Read(9), "block one");
        c1->Close();
        ASSERT_TRUE(WaitUntil([&] { return LogContains("Remove get client. K1(alice):127.0.0.1("); }));
        CPeer browser(m_nPort);
        ASSERT_TRUE(browser.Send("GET /Ntrip.html?usr=alice&pwd=ALICEKEY HTTP/1.1\r\n\r\n"));
        browser.ReadAll();
        CPeer taken(m_nPort);
        ASSERT_TRUE(taken.Send(SourceV1("alice", "ALICEKEY", "K1")));
        EXPECT_EQ(taken.ReadAll(), "ERROR - EXIST MOUNTPOINT\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return MountedSources(kAlice.key) == 0; }));
    EXPECT_TRUE(LogContains("NtripServer K1(alice) was connected("));
    EXPECT_TRUE(LogContains("NtripServer K2(alice) was connected("));
    EXPECT_TRUE(Logged(888, "NtripClient K2(alice) was connected."));
    EXPECT_TRUE(Logged(234, "Failed to mount:K1(alice) ."));
    EXPECT_TRUE(LogContains("alice [K1(alice)] recv data from Client :9 frame:"));
    EXPECT_TRUE(LogContains("Recv 127.0.0.1:"));
    const std::string basic = Base64Encode("alice:ALICEKEY");
    std::lock_guard<std::mutex> g(m_logLock);
    for (auto& [code, text] : m_arrLog) {
        EXPECT_EQ(text.find("ALICEKEY"), std::string::npos) << code << ": " << text;
        EXPECT_EQ(text.find(basic), std::string::npos) << code << ": " << text;
    }
}

TEST_F(NtripFixture, SourceAdmissionNormalisesAndReadsHeaders) {
    // User in mixed case, a leading "/" on the mountpoint, a 12-character password cut to 8, the
    // weight of the Hi-Target agent, an announced STR text.
    CPeer v1(m_nPort);
    ASSERT_TRUE(
        v1.Send("SOURCE Alice@ALICEKEY1234 /M1\r\nSource-Agent: NTRIP Hi-Target-VNet 2.1\r\n"
                "STR: M1;Town;RTCM 3.2;1077(1);2;GPS;Net;AUS;-35.3;149.0;0;0;rcv;none;B;N;9600;x\r\n\r\n"));
    EXPECT_EQ(v1.Read(kIcyOk.size()), kIcyOk);
    _PER_SOCKET_CONTEXT* s1 = FindSource("M1@ALICEKEY");
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(SessionOf(*s1)->m_strUserKey, "alice@ALICEKEY");
    EXPECT_EQ(SessionOf(*s1)->m_nWeight, Service().Settings().m_nHiTargetWeight.load());
    EXPECT_EQ(SessionOf(*s1)->m_strSourceStr,
              "M1;Town;RTCM 3.2;1077(1);2;GPS;Net;AUS;-35.3;149.0;0;0;rcv;none;B;N;9600;x");
    EXPECT_EQ(SessionOf(*s1)->m_bChunked, 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return m_window.HasNote(WM_CONNECTION_LIST, LIST_SOURCE_ADDED, "M1@ALICEKEY(alice)"); }));
    EXPECT_TRUE(WaitUntil([&] { return m_window.HasNote(WM_ACCOUNT_MOUNTS, 1, "alice@ALICEKEY"); }));
    EXPECT_TRUE(Logged(888, "NtripServer M1(alice) was connected(127.0.0.1:" +
                                std::to_string(v1.LocalPort()) + ") agent(NTRIP Hi-Target-VNet 2.1.)."));

    // NTRIP 2.0: the chunked header after the agent, the STR text from Ntrip-STR.
    auto v2 = Source(kAlice, "M2", 2, true, "Ntrip-STR: M2;announced\r\n");
    _PER_SOCKET_CONTEXT* s2 = FindSource("M2@ALICEKEY");
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(SessionOf(*s2)->m_bChunked, 1);
    EXPECT_EQ(SessionOf(*s2)->m_nWeight, 2);
    EXPECT_EQ(SessionOf(*s2)->m_strSourceStr, "M2;announced");

    // A line break inside the announced text ends it: no source adds lines to others' tables.
    auto v3 = Source(kAlice, "M3", 1, false, "STR: M3;a\nSTR;FAKE;x\r\n");
    _PER_SOCKET_CONTEXT* s3 = FindSource("M3@ALICEKEY");
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(SessionOf(*s3)->m_strSourceStr, "M3;a");
    v3.reset();
    EXPECT_TRUE(WaitUntil([&] { return MountedSources(kAlice.key) == 2; }));

    // The same mountpoint name under another account is a mountpoint of its own.
    auto erin = Source(kErin, "M1");
    EXPECT_NE(FindSource("M1@ERINKEY1"), nullptr);
    EXPECT_EQ(MountedSources(kAlice.key), 2);
    EXPECT_EQ(MountedSources(kErin.key), 1);

    // A source's end gives its mountpoint back.
    v1.Close();
    EXPECT_TRUE(WaitUntil([&] { return FindSource("M1@ALICEKEY") == nullptr; }));
    EXPECT_TRUE(WaitUntil([&] { return MountedSources(kAlice.key) == 1; }));
    auto again = Source(kAlice, "M1");
    EXPECT_NE(FindSource("M1@ALICEKEY"), nullptr);
}

// A source's stream asks the window for its selection and switches once per received block,
// not once per frame or client: 35 frames to two clients arrive in a few receives.
TEST_F(NtripFixture, SourceBlocksReadTheWindowOncePerBlock) {
    const std::string epoch = ReadData("uscl00chl0_all_types_1epoch.rtcm3"); // 35 frames
    auto source = Source(kAlice, "W");
    auto c1 = Client(kAlice, "W", "W@ALICEKEY");
    auto c2 = Client(kAlice, "W", "W@ALICEKEY");
    const int before = m_window.m_nSwitchReads.load();
    ASSERT_TRUE(source->Send(epoch));
    EXPECT_EQ(c1->Read(epoch.size()), epoch);
    EXPECT_EQ(c2->Read(epoch.size()), epoch);
    // Two reads (selection, detail switch) per receive; the 4606 bytes take at most a handful.
    EXPECT_LE(m_window.m_nSwitchReads.load() - before, 2 * 10);
}

// The stream's frames, errors and station position reach the mountpoint's statistics record,
// whose counts continue when the source reconnects; its weight becomes the record's PRIOR.
TEST_F(NtripFixture, StreamCountsContinueAcrossReconnection) {
    const std::string epoch = ReadData("uscl00chl0_all_types_1epoch.rtcm3"); // 35 frames, 1005/1006
    ASSERT_LT(epoch.size(), 8000u);
    StatRecord* rec = nullptr;
    uint64_t first = 0;
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        auto source =
            Source(kAlice, "C", 1, false, connection ? "" : "Source-Agent: NTRIP Hi-Target-VNet\r\n");
        _PER_SOCKET_CONTEXT* ctx = FindSource("C@ALICEKEY");
        ASSERT_NE(ctx, nullptr);
        {
            auto g = Service().ReadLock();
            rec = SessionOf(*ctx)->m_pStatNode;
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->PRIOR.load(), connection ? 2 : Service().Settings().m_nHiTargetWeight.load());
        }
        ASSERT_TRUE(source->Send(epoch));
        ASSERT_TRUE(WaitUntil([&] { return rec->VALID.load() >= first + 35; }));
        if (connection == 0) first = rec->VALID.load();
        source.reset();
        ASSERT_TRUE(WaitUntil([&] { return FindSource("C@ALICEKEY") == nullptr; }));
    }
    EXPECT_EQ(rec->VALID.load(), 2 * first);
    EXPECT_EQ(rec->ERROR.load(), 0u);
    EXPECT_NEAR(rec->LAT.load(), -33.449846, 1e-5);
    EXPECT_NEAR(rec->LNG.load(), -70.681351, 1e-5);
}

// "POST " is an upload request on any connection. A connection that already is a source or a
// client is answered as a conflict and removed, and the tables keep no trace of it.
// A connection's first receive is small; requests longer than it (long header lines) are
// collected whole, and the source's stream then flows in full blocks to the client.
TEST_F(NtripFixture, RequestsLongerThanTheFirstReceiveAreReadWhole) {
    const std::string pad = "X-Pad: " + std::string(3000, 'p') + "\r\n";
    auto source = Source(kAlice, "BIG", 1, false, pad);
    CPeer client(m_nPort);
    std::string get = ClientGet(kAlice.user, kAlice.key, "BIG");
    get.insert(get.size() - 2, pad);
    ASSERT_TRUE(client.Send(get));
    ASSERT_EQ(client.Read(kIcyOk.size()), kIcyOk);
    ASSERT_TRUE(WaitUntil([&] { return ClientCount("BIG@ALICEKEY") == 1; }));
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3").substr(0, 30000);
    ASSERT_TRUE(source->Send(data));
    EXPECT_TRUE(client.Read(data.size()) == data);
}

TEST_F(NtripFixture, UploadOnAnEstablishedConnectionIsAConflict) {
    auto source = Source(kAlice, "M1", 2);
    auto client = Client(kAlice, "M1", "M1@ALICEKEY");
    auto other = Client(kAlice, "M1", "M1@ALICEKEY");
    ASSERT_EQ(OnlineClients(kAlice.key), 2);

    // A client asking to become the source of a free mountpoint.
    ASSERT_TRUE(client->Send(SourceV2("alice", "ALICEKEY", "FREE")));
    EXPECT_EQ(MaskDate(client->ReadAll()), V2Refusal("409 Conflict", "409 Conflict\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return ClientCount("M1@ALICEKEY") == 1 && OnlineClients(kAlice.key) == 1; }));
    EXPECT_EQ(FindSource("FREE@ALICEKEY"), nullptr);
    EXPECT_EQ(MountedSources(kAlice.key), 1);

    // The source sending a second upload request.
    ASSERT_TRUE(source->Send(SourceV2("alice", "ALICEKEY", "M1")));
    EXPECT_EQ(MaskDate(source->ReadAll()), V2Refusal("409 Conflict", "409 Conflict\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return FindSource("M1@ALICEKEY") == nullptr; }));
    EXPECT_TRUE(other->WaitClosed()) << "the clients of a removed source go with it";
    EXPECT_TRUE(WaitUntil([&] { return MountedSources(kAlice.key) == 0 && OnlineClients(kAlice.key) == 0; }));
    auto fresh = Source(kAlice, "M1");
    EXPECT_NE(FindSource("M1@ALICEKEY"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Client admission

TEST_F(NtripFixture, ClientRefusalsOfBothVersions) {
    auto source = Source(kBob, "B1");
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"v1 no credentials", ClientGet("", "", "B1"), Client401("B1")},
        {"v1 bad password", ClientGet("bob", "WRONGKEY", "B1"), Client401("B1")},
        {"v1 empty user", ClientGet("", "BOBKEY01", "B1"), Client401("B1")},
        {"v1 empty password", ClientGet("bob", "", "B1"), Client401("B1")},
        {"v1 expired", ClientGet("carol", "CAROLKEY", "B1"), Client401("B1")},
        {"v2 disabled", ClientGet("dave", "DAVEKEY1", "B1", 2), Client401("B1")},
        {"v2 not Base64",
         "GET /B1 HTTP/1.1\r\nUser-Agent: NTRIP t\r\nNtrip-Version: Ntrip/2.0\r\n"
         "Authorization: Basic ###\r\n\r\n",
         Client401("B1")},
        {"v2 root path", ClientGet("bob", "BOBKEY01", "", 2),
         V2Refusal("404 Not Found", "404 Not Found\r\n")},
        // The realm never carries a quote or a line break of the request into the reply.
        {"v1 path with quote and no version", "GET /a\"b\r\nUser-Agent: NTRIP t\r\n\r\n", Client401("a_b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(c.request));
        EXPECT_EQ(MaskDate(p.ReadAll()), c.reply);
    }
    EXPECT_EQ(OnlineClients(kBob.key), 0);
    EXPECT_EQ(ClientCount("B1@BOBKEY01"), 0u);
}

TEST_F(NtripFixture, ClientLimitOfTheAccount) {
    auto source = Source(kBob, "B1");
    auto first = Client(kBob, "B1", "B1@BOBKEY01");
    EXPECT_EQ(OnlineClients(kBob.key), 1);
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(ClientGet("bob", "BOBKEY01", "B1", version)));
        EXPECT_EQ(p.ReadAll(), kClient503) << "no success reply precedes the refusal";
        EXPECT_TRUE(WaitUntil([&] {
            return Logged(888, "send 503 to Client 127.0.0.1:" + std::to_string(p.LocalPort()) + " .");
        }));
    }
    // Refused clients that reset their connection are not taken for attached ones: the count of
    // the one attached client stays.
    for (int i = 0; i < 5; ++i) {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(ClientGet("bob", "BOBKEY01", "B1")));
        int port = p.LocalPort();
        p.Reset();
        EXPECT_TRUE(WaitUntil([&] { return InGarbage(port); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(OnlineClients(kBob.key), 1);
    EXPECT_EQ(ClientCount("B1@BOBKEY01"), 1u);

    first->Close();
    EXPECT_TRUE(WaitUntil([&] { return OnlineClients(kBob.key) == 0; }));
    auto second = Client(kBob, "B1", "B1@BOBKEY01", 2);
    EXPECT_EQ(OnlineClients(kBob.key), 1);
}

TEST_F(NtripFixture, MountpointsArePrivateToTheirAccount) {
    auto aliceSource = Source(kAlice, "M");
    auto bobSource = Source(kBob, "M");
    auto aliceClient = Client(kAlice, "M", "M@ALICEKEY");
    auto bobClient = Client(kBob, "M", "M@BOBKEY01");
    ASSERT_TRUE(aliceSource->Send("alice's bytes"));
    ASSERT_TRUE(bobSource->Send("bob's"));
    EXPECT_EQ(aliceClient->Read(13), "alice's bytes");
    EXPECT_EQ(bobClient->Read(5), "bob's");

    // An account without a mountpoint of that name gets its own (empty) source table.
    CPeer erin(m_nPort);
    ASSERT_TRUE(erin.Send(ClientGet("erin", "ERINKEY1", "M")));
    EXPECT_EQ(erin.ReadAll(), AuthorisedTable(kNearStr + "ENDSOURCETABLE\r\n"));
    EXPECT_TRUE(WaitUntil([&] {
        return Logged(888, "send sourcetable to Client 127.0.0.1:" + std::to_string(erin.LocalPort()) + " .");
    }));
    EXPECT_EQ(OnlineClients(kErin.key), 0);
}

TEST_F(NtripFixture, ChunkedSourceReachesClientsOfBothVersionsUnchanged) {
    auto source = Source(kAlice, "CH", 2, true);
    auto v2 = std::make_unique<CPeer>(m_nPort);
    ASSERT_TRUE(v2->Send(ClientGet("alice", "ALICEKEY", "CH", 2)));
    EXPECT_EQ(MaskDate(v2->ReadUntil("\r\n\r\n")), ClientV2Ok(true));
    auto v1 = Client(kAlice, "CH", "CH@ALICEKEY");
    ASSERT_TRUE(WaitUntil([&] { return ClientCount("CH@ALICEKEY") == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return m_window.HasNote(WM_ACCOUNT_CLIENTS, 2, "alice@ALICEKEY"); }));

    std::string sent, got1, got2;
    for (const std::string& b : Blocks(20000)) {
        ASSERT_TRUE(WaitUntil([&] { return Drained("CH@ALICEKEY"); }));
        char head[16];
        snprintf(head, sizeof(head), "%zx\r\n", b.size());
        std::string chunk = head + b + "\r\n";
        ASSERT_TRUE(source->Send(chunk));
        sent += chunk;
        got1 += v1->Read(chunk.size());
        got2 += v2->Read(chunk.size());
    }
    EXPECT_EQ(got1, sent);
    EXPECT_EQ(got2, sent);
    // The analyser saw through the chunk framing.
    EXPECT_STREQ(AnalyserOf(*FindSource("CH@ALICEKEY"))->GetFormatName(), "RTCM3");
}

// ---------------------------------------------------------------------------------------------
// Relay mountpoints and their access lists

// The service, with one extra request that answers with the table of the login page the way
// the status pages call it: on the worker that received the request.
class CLoginTableService : public CNtripService {
public:
    void OnReceive(CCasterServer& server, _PER_SOCKET_CONTEXT* ctx, _PER_IO_CONTEXT* io) override {
        if (std::string_view(io->m_szBuffer, io->m_nLastBytes) == "LOGINTABLE")
            LoginSourceTable(server, ctx);
        else
            CNtripService::OnReceive(server, ctx, io);
    }
};

class RelayFixture : public NtripFixture {
protected:
    CNtripService& Service() override { return m_loginService; }
    CLoginTableService m_loginService;

    void WriteRelays() override {
        // Index Host Port User Password Mount RelayMount Lat Lng Height Freq Auth reserved White Black
        std::ofstream(m_strDir + "/relaymnt.dat")
            << "1\th\t2101\tu\tp\tX\tOPEN\t\t\t\t\t0\t0\t\t\r\n"
               "2\th\t2101\tu\tp\tX\tWHITE\t\t\t\t\t1\t0\t,alice@ALICEKEY,\t\r\n"
               "3\th\t2101\tu\tp\tX\tBLACK\t\t\t\t\t1\t0\t\t,alice@ALICEKEY,\r\n"
               "4\th\t2101\tu\tp\tX\tNONE\t\t\t\t\t1\t0\t\t\r\n"
               "5\th\t2101\tu\tp\tX\tBOTH\t\t\t\t\t1\t0\t,alice@ALICEKEY,\t,alice@ALICEKEY,bob@BOBKEY01,\r\n";
    }
    // Publishes a relay mountpoint the way a relay worker does: a context of its own, admitted
    // under the relay key, whose blocks the worker fans out itself.
    _PER_SOCKET_CONTEXT* RelaySource(const std::string& key) {
        auto* ctx = new _PER_SOCKET_CONTEXT;
        ctx->m_strMount = key;
        NtripSession& session = EnsureSession(*ctx);
        session.m_strAccountKey = RELAY_ACCOUNT;
        session.m_strUserKey = RELAY_ACCOUNT;
        session.m_pAnalyser = std::make_unique<StreamAnalyser>();
        ctx->m_tLastActivity.store(CCasterServer::TickNow());
        int count = 0;
        EXPECT_EQ(m_pServer->AdmitSource(key, ctx, &count), 0);
        return ctx;
    }
    void RelayBlock(_PER_SOCKET_CONTEXT* source, const std::string& block) {
        StreamAnalyser* a = SessionOf(*source)->m_pAnalyser.get();
        a->Feed(reinterpret_cast<const uint8_t*>(block.data()), int(block.size()));
        CNtripService::FanOut(*m_pServer, source, a->GetRingLast(), nullptr);
        a->ClearBlockReady();
    }
};

// Relayed mountpoints take part in the nearest-base choice by their own admission rule: alice's
// rover near a relay she may not receive gets the farther one she may, from a whole frame on.
TEST_F(RelayFixture, NearestBaseAmongRelaysTheAccountMayReceive) {
    auto station = [](double latDeg, double lonDeg) {
        const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
        const double lat = latDeg * M_PI / 180, lon = lonDeg * M_PI / 180;
        const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
        const frames::Bytes b = frames::Rtcm3(frames::StationPayload(
            1005, n * std::cos(lat) * std::cos(lon), n * std::cos(lat) * std::sin(lon), n * (1 - e2) * std::sin(lat)));
        return std::string(b.begin(), b.end());
    };
    const frames::Bytes data = frames::Rtcm3Msg(1077, 50, 7);
    const std::string frame(data.begin(), data.end());
    _PER_SOCKET_CONTEXT* white = RelaySource("RELAY_WHITE");
    _PER_SOCKET_CONTEXT* black = RelaySource("RELAY_BLACK");
    RelayBlock(white, station(48.0, 11.0));
    RelayBlock(black, station(48.0, 11.05));

    CPeer rover(m_nPort);
    // At the black-listed relay, 3.7 km from the white-listed one.
    ASSERT_TRUE(rover.Send(ClientGet("alice", "ALICEKEY", "NEAR") +
                           "$GPGGA,120000,4800.000,N,01103.000,E,1,08,0.9,500,M,47,M,,*49\r\n"));
    EXPECT_EQ(rover.Read(kIcyOk.size()), kIcyOk);
    ASSERT_TRUE(WaitUntil([&] { return ClientCount("RELAY_WHITE") == 1; }));
    EXPECT_EQ(ClientCount("RELAY_BLACK"), 0u);
    // A joining rover begins after the first frame that ends in a block; a frame split across
    // blocks then reaches it whole.
    RelayBlock(black, frame + frame);
    RelayBlock(white, frame + frame.substr(0, 20));
    RelayBlock(white, frame.substr(20) + frame);
    EXPECT_EQ(rover.Read(2 * frame.size()), frame + frame);
}

TEST_F(RelayFixture, WhiteAndBlackListsDecideWhoReceivesARelay) {
    std::map<std::string, _PER_SOCKET_CONTEXT*> relays;
    for (const char* name : {"OPEN", "WHITE", "BLACK", "NONE", "BOTH"})
        relays[name] = RelaySource(std::string("RELAY_") + name);

    struct Case {
        const char* relay;
        TestAccount account;
        bool admitted;
    };
    const Case cases[] = {
        {"OPEN", kAlice, true},   {"OPEN", kBob, true},  {"WHITE", kAlice, true}, {"WHITE", kBob, false},
        {"BLACK", kAlice, false}, {"BLACK", kBob, true}, {"NONE", kAlice, false}, {"BOTH", kAlice, true},
        {"BOTH", kBob, false},    {"BOTH", kErin, true},
    };
    for (const Case& c : cases) {
        std::string key = std::string("RELAY_") + c.relay;
        SCOPED_TRACE(key + " " + c.account.user);
        auto p = std::make_unique<CPeer>(m_nPort);
        // The user name is matched in lower case.
        std::string user = c.account.user;
        user[0] = char(toupper(user[0]));
        ASSERT_TRUE(p->Send(ClientGet(user, c.account.key, key)));
        if (!c.admitted) {
            // Looked up under the user's own account key, which has no such mountpoint.
            EXPECT_EQ(p->ReadAll(), AuthorisedTable(kNearStr + "ENDSOURCETABLE\r\n"));
            continue;
        }
        EXPECT_EQ(p->Read(kIcyOk.size()), kIcyOk);
        ASSERT_TRUE(WaitUntil([&] { return ClientCount(key) == 1; }));
        EXPECT_EQ(OnlineClients(RELAY_ACCOUNT), 1) << "relay clients count under the relay account";
        EXPECT_EQ(OnlineClients(c.account.key), 0);
        RelayBlock(relays[c.relay], "relay data");
        EXPECT_EQ(p->Read(10), "relay data");
        p.reset();
        ASSERT_TRUE(WaitUntil([&] { return ClientCount(key) == 0 && OnlineClients(RELAY_ACCOUNT) == 0; }));
    }
}

// ---------------------------------------------------------------------------------------------
// Source tables

TEST_F(RelayFixture, SourceTableForms) {
    // With no sources the table is the nearest-base entry and the end line alone.
    m_window.m_bOpen.store(true);
    {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send("GET / HTTP/1.0\r\nUser-Agent: NTRIP t\r\n\r\n"));
        EXPECT_EQ(MaskDate(p.ReadAll()), "SOURCETABLE 200 OK\r\nDate:*\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: " +
                                             std::to_string(kNearStr.size() + 16) +
                                             "\r\nConnection: close\r\n\r\n" + kNearStr + "ENDSOURCETABLE\r\n");
    }
    m_window.m_bOpen.store(false);

    auto a1 = Source(kAlice, "A1", 1, false, "STR: A1;announced;as;is\r\n");
    auto a2 = Source(kAlice, "A2");
    auto b1 = Source(kBob, "B1");
    RelaySource("RELAY_OPEN");
    const std::string aliceTable =
        "STR;A1;announced;as;is\r\n" + DefaultStr("A2", "UNKNOWN") + kNearStr + "ENDSOURCETABLE\r\n";
    const std::string allTable = "STR;A1;announced;as;is\r\n" + DefaultStr("A2", "UNKNOWN") +
                                 DefaultStr("B1", "UNKNOWN") + DefaultStr("RELAY_OPEN", "UNKNOWN") + kNearStr +
                                 "ENDSOURCETABLE\r\n";

    // Authorised (the root path, or a mountpoint without a source): the client's account only,
    // no Date line; with the open switch on it lists all (the root path then gets the open form).
    for (bool open : {false, true}) {
        SCOPED_TRACE(open);
        m_window.m_bOpen.store(open);
        for (const char* path : {"", "NOSUCH"}) {
            if (open && !*path) continue;
            CPeer p(m_nPort);
            ASSERT_TRUE(p.Send(ClientGet("alice", "ALICEKEY", path)));
            EXPECT_EQ(p.ReadAll(), AuthorisedTable(open ? allTable : aliceTable));
        }
    }
    // Open: the root path of an NTRIP 1.0 agent without credentials, with a Date line.
    {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send("GET / HTTP/1.0\r\nUser-Agent: NTRIP t\r\n\r\n"));
        EXPECT_EQ(MaskDate(p.ReadAll()),
                  "SOURCETABLE 200 OK\r\nDate:*\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(allTable.size()) + "\r\nConnection: close\r\n\r\n" + allTable);
    }
    // After the window's page text: the open table and the page's closing tags.
    {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send("LOGINTABLE"));
        EXPECT_EQ(MaskDate(p.ReadAll()),
                  "SOURCETABLE 200 OK\r\nDate:*\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(allTable.size()) + "\r\nConnection: close\r\n\r\n" + allTable +
                      "</pre></BODY></HTML>");
    }
    m_window.m_bOpen.store(false);

    // The format field follows the stream once a frame is recognised.
    const std::string frames = Blocks(3000)[0] + Blocks(3000)[1];
    ASSERT_TRUE(a2->Send(frames));
    ASSERT_TRUE(WaitUntil(
        [&] { return std::string(AnalyserOf(*FindSource("A2@ALICEKEY"))->GetFormatName()) == "RTCM3"; }));
    CPeer p(m_nPort);
    ASSERT_TRUE(p.Send(ClientGet("alice", "ALICEKEY", "")));
    EXPECT_EQ(p.ReadAll(), AuthorisedTable("STR;A1;announced;as;is\r\n" + DefaultStr("A2", "RTCM3") + kNearStr +
                                           "ENDSOURCETABLE\r\n"));
}

TEST_F(NtripFixture, AuthorisedTableOfEightKilobytesOrMoreIsSentWhole) {
    std::vector<std::unique_ptr<CPeer>> sources;
    std::string table;
    for (int i = 0; i < 3; ++i) {
        std::string str = "L" + std::to_string(i) + ";" + std::string(4000, char('a' + i));
        sources.push_back(Source(kAlice, "L" + std::to_string(i), 1, false, "STR: " + str + "\r\n"));
        table += "STR;" + str + "\r\n";
    }
    table += kNearStr + "ENDSOURCETABLE\r\n";
    CPeer p(m_nPort);
    ASSERT_TRUE(p.Send(ClientGet("alice", "ALICEKEY", "")));
    std::string got = p.ReadAll();
    EXPECT_GT(got.size(), 8192u);
    EXPECT_EQ(got, AuthorisedTable(table));
}

// ---------------------------------------------------------------------------------------------
// Fan-out

class StallFixture : public NtripFixture {
protected:
    void Customise(CCasterServer& server) override {
        server.m_timings.m_nStallMs = 300;
        // Removed contexts stay until Stop, so the test may still read the dropped one.
        server.m_timings.m_nGarbageMs = 600000;
    }
};

// True when got is made of whole blocks, in order, some left out; only its end may be a block's
// beginning (the connection was cut while that block was on its way).
bool WholeBlocksInOrder(const std::string& got, const std::vector<std::string>& blocks) {
    size_t at = 0;
    for (const std::string& b : blocks) {
        if (at == got.size()) return true;
        if (got.compare(at, b.size(), b) == 0) {
            at += b.size();
        } else if (got.size() - at < b.size() && got.compare(at, std::string::npos, b, 0, got.size() - at) == 0) {
            return true;
        }
    }
    return at == got.size();
}

// A client that stops reading loses blocks once its buffer is full and is dropped after the
// stall time; the clients that read get every byte meanwhile. What the slow one got is whole
// blocks: a block the socket took only in part is finished before any later one is sent.
TEST_F(StallFixture, SlowClientNeverDelaysOthersAndIsDropped) {
    auto source = Source(kAlice, "S");
    auto fast1 = Client(kAlice, "S", "S@ALICEKEY");
    auto slow = Client(kAlice, "S", "S@ALICEKEY", 1, 2048);
    auto fast2 = Client(kAlice, "S", "S@ALICEKEY");
    const std::vector<_PER_SOCKET_CONTEXT*> clients = Clients("S@ALICEKEY");
    ASSERT_EQ(clients.size(), 3u);
    _PER_IO_CONTEXT* fastIo1 = clients[0]->m_pSendIo;
    _PER_IO_CONTEXT* slowIo = clients[1]->m_pSendIo;
    _PER_IO_CONTEXT* fastIo2 = clients[2]->m_pSendIo;
    int skipped = 0;
    const int slowPort = slow->LocalPort();

    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3");
    std::string sent, got1, got2;
    std::vector<std::string> blocks;
    size_t at = 0;
    bool dropped = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        // Blocks of 2000 bytes, each sent once both readers have everything so far; the fast
        // clients' buffers drain between blocks, the slow one's never does.
        ASSERT_TRUE(WaitUntil([&] { return Drained(fastIo1) && Drained(fastIo2); }));
        std::string block = data.substr(at % (data.size() - 2000), 2000);
        at += 2000;
        ASSERT_TRUE(source->Send(block));
        sent += block;
        blocks.push_back(block);
        got1 += fast1->Read(block.size(), 20000);
        got2 += fast2->Read(block.size(), 20000);
        ASSERT_EQ(got1.size(), sent.size());
        ASSERT_EQ(got2.size(), sent.size());
        skipped = slowIo->m_nCounter.load();
        dropped = InGarbage(slowPort);
    }
    ASSERT_TRUE(dropped) << "the stalled client was not dropped after " << sent.size() << " bytes";
    EXPECT_GT(skipped, 0) << "blocks that did not fit were skipped";
    EXPECT_EQ(got1, sent);
    EXPECT_EQ(got2, sent);
    const std::string gotSlow = slow->ReadAll(5000);
    EXPECT_GE(gotSlow.size(), 2000u);
    EXPECT_TRUE(WholeBlocksInOrder(gotSlow, blocks)) << gotSlow.size() << " bytes";
    EXPECT_TRUE(WaitUntil([&] { return ClientCount("S@ALICEKEY") == 2 && OnlineClients(kAlice.key) == 2; }));
    EXPECT_TRUE(LogContains("Remove get client. S(alice):127.0.0.1(" + std::to_string(slowPort) + ")"));
}

// Two clients whose sends cannot be posted in the same fan-out are both removed; the client
// between them keeps its stream.
TEST_F(NtripFixture, TwoFailingClientsOfOneFanOutAreBothRemoved) {
    auto source = Source(kAlice, "F");
    auto c1 = Client(kAlice, "F", "F@ALICEKEY");
    auto c2 = Client(kAlice, "F", "F@ALICEKEY");
    auto c3 = Client(kAlice, "F", "F@ALICEKEY");
    ASSERT_TRUE(source->Send("first"));
    for (auto* c : {c1.get(), c2.get(), c3.get()})
        EXPECT_EQ(c->Read(5), "first");
    ASSERT_TRUE(WaitUntil([&] { return Drained("F@ALICEKEY"); }));

    // Sends of the first and the last client can no longer be posted (their send contexts lose
    // the association with the port); changed under the source's lock, which the fan-out takes.
    _PER_SOCKET_CONTEXT* s = FindSource("F@ALICEKEY");
    {
        std::unique_lock<std::shared_mutex> g(s->m_lock);
        ASSERT_EQ(s->m_arrClients.size(), 3u);
        s->m_arrClients[0]->m_pSendIo.load()->m_hIo = IoHandle{};
        s->m_arrClients[2]->m_pSendIo.load()->m_hIo = IoHandle{};
    }
    ASSERT_TRUE(source->Send("second"));
    EXPECT_EQ(c2->Read(6), "second");
    EXPECT_TRUE(c1->WaitClosed());
    EXPECT_TRUE(c3->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return ClientCount("F@ALICEKEY") == 1 && OnlineClients(kAlice.key) == 1; }));
    EXPECT_TRUE(WaitUntil([&] {
        return m_window.HasNote(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED,
                                "F@ALICEKEY:127.0.0.1(" + std::to_string(c1->LocalPort()) + ")") &&
               m_window.HasNote(WM_CONNECTION_LIST, LIST_CLIENT_REMOVED,
                                "F@ALICEKEY:127.0.0.1(" + std::to_string(c3->LocalPort()) + ")");
    }));
    ASSERT_TRUE(source->Send("third"));
    EXPECT_EQ(c2->Read(5), "third");
}

// ---------------------------------------------------------------------------------------------
// Supervision

class SupervisionFixture : public NtripFixture {
protected:
    void Customise(CCasterServer& server) override {
        server.m_supervision.m_nPassMs.store(50);
        server.m_supervision.m_nSuspendMs.store(600);
        server.m_supervision.m_nIdleMs.store(600);
    }
};

TEST_F(SupervisionFixture, SilentSourceIsRemovedAndItsOnlinePeriodClosed) {
    auto source = Source(kAlice, "Q");
    auto client = Client(kAlice, "Q", "Q@ALICEKEY");
    StatRecord* rec = SessionOf(*FindSource("Q@ALICEKEY"))->m_pStatNode;
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(source->WaitClosed());
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(Logged(333, "suspend [Q(alice)] " + std::to_string(source->LocalPort()) + " was detected."));
    EXPECT_EQ(FindSource("Q@ALICEKEY"), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return MountedSources(kAlice.key) == 0 && OnlineClients(kAlice.key) == 0; }));
    auto g = Service().ReadLock();
    EXPECT_NE(rec->END, 0);
    EXPECT_EQ(rec->SHUTDOWN, 1u);
}

TEST_F(SupervisionFixture, IdleUnattachedConnectionIsRemoved) {
    CPeer idle(m_nPort);
    CPeer unrecognised(m_nPort);
    ASSERT_TRUE(unrecognised.Send("HELLO\r\n\r\n"));
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(unrecognised.WaitClosed());
    EXPECT_TRUE(LogContains("connect [127.0.0.1] " + std::to_string(idle.LocalPort()) + " was detected."));
    EXPECT_TRUE(
        LogContains("connect [127.0.0.1] " + std::to_string(unrecognised.LocalPort()) + " was detected."));
}

TEST_F(NtripFixture, StatisticsNowWritesTheFiles) {
    auto source = Source(kAlice, "W");
    const std::filesystem::path stat = m_strDir + "/totalpas.txt";
    std::filesystem::remove(stat);
    Service().RequestFlush();
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream in(stat, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("W@ALICEKEY") != std::string::npos;
    }));
    bool copy = false;
    for (auto& e : std::filesystem::directory_iterator(m_strDir + "/count"))
        copy = copy || e.path().filename().string().size() == std::string("261212_225959.txt").size();
    EXPECT_TRUE(copy) << "a copy named by the minute and second of the flush";
}
