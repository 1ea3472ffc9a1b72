// A relay lets go of its mountpoint as soon as its session ends: when the remote caster closes or
// resets the connection, and on the operator's Stop, the relay's clients are dropped at once and
// the next connection registers without "ERROR - EXIST MOUNTPOINT". A reply line that arrives in
// two pieces is accepted, and the relay list shows why a session ended.
#include "RelayPeers.h"

#include <iostream>

using namespace relaytest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kConsolePassword = "relay-console-pw";

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class RelayRelease : public ::testing::Test {
protected:
    void SetUp() override {
        m_strData = ReadData("str17_msm7_1006_500s.rtcm3");
        ASSERT_GT(m_strData.size(), 40000u);
        RelayLine line;
        line.nPort = m_remote.Port();
        line.strMount = "MP1";
        line.strRelayMount = "R1";
        m_pDown = std::make_unique<CCaster>("release", line.Text());
    }

    // The relay's next connection, answered with reply (which may come in pieces).
    std::unique_ptr<CConn> Serve(const std::vector<std::string>& reply) {
        auto conn = m_remote.Accept(30000);
        if (!conn) return nullptr;
        if (conn->Read(20000, "\r\n\r\n").find("GET /MP1 ") != 0) return nullptr;
        for (size_t i = 0; i < reply.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!conn->Send(reply[i])) return nullptr;
        }
        return conn;
    }

    // A client of the relay mountpoint that receives what the remote caster sends next, byte for
    // byte and without the reply line (the stream's frames are passed on whole, so the client
    // gets the frames complete within what was sent).
    ::testing::AssertionResult Streams(CConn& conn, std::unique_ptr<CPeer>* client) {
        *client = AttachClient(m_pDown->Port(), kAuthAlice, "RELAY_R1", 30000);
        if (!*client) return ::testing::AssertionFailure() << "no client could attach to RELAY_R1";
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the attach settles
        const std::string sent = m_strData.substr(0, 30000);
        if (!conn.Send(sent)) return ::testing::AssertionFailure() << "the remote's send failed";
        std::string got = (*client)->Read(sent.size() - 2000);
        if (got.size() < sent.size() - 2000)
            return ::testing::AssertionFailure() << "the client got " << got.size() << " bytes";
        if (sent.compare(0, got.size(), got) != 0)
            return ::testing::AssertionFailure() << "the client's bytes differ from the stream's";
        return ::testing::AssertionSuccess();
    }

    CFakeRemote m_remote;
    std::unique_ptr<CCaster> m_pDown;
    std::string m_strData;
};

// Regression: the source stayed registered until the 10 s silence rule; the clients stayed on a
// dead mountpoint and the relay's next registration was refused with "ERROR - EXIST MOUNTPOINT".
// Also: "ICY 200 OK" split over two segments was refused for good.
TEST_F(RelayRelease, UpstreamCloseFreesTheMountpointAtOnce) {
    ASSERT_TRUE(m_pDown->Start()) << m_pDown->Output();
    auto conn = Serve({"ICY 20", "0 OK\r\n"});
    ASSERT_TRUE(conn);
    std::unique_ptr<CPeer> client;
    ASSERT_TRUE(Streams(*conn, &client));

    const auto closed = Clock::now();
    conn.reset();
    ASSERT_TRUE(client->WaitClosed(30000)) << "the relay client stayed on the mountpoint";
    // The relay pauses 5 s before it connects again: the mountpoint went before that.
    EXPECT_FALSE(m_remote.Pending()) << "the client was dropped only after the relay's pause";

    auto again = Serve({"ICY 200 OK\r\n"});
    ASSERT_TRUE(again);
    ASSERT_TRUE(Streams(*again, &client));
    std::cout << "[figure] upstream close to a streaming relay client again: " << SecondsSince(closed)
              << " s\n";
    EXPECT_EQ(m_pDown->Log().Count("Failed to mount:RELAY_R1"), 0u);
}

// The relay list shows why a session ended (a reset left it at "Start"), and Stop then Start
// streams again at once instead of waiting for the old source's silence.
TEST_F(RelayRelease, ResetShowsInTheListAndStopStartStreamsAgainAtOnce) {
    ASSERT_TRUE(m_pDown->EnableConsole(kConsolePassword));
    ASSERT_TRUE(m_pDown->Start()) << m_pDown->Output();
    ASSERT_TRUE(WaitUntil([&] { return m_pDown->ConsolePort() > 0; })) << m_pDown->Output();
    CConsole console(m_pDown->ConsolePort());
    ASSERT_TRUE(console.Login(kConsolePassword));
    console.Action("{\"action\":\"relayOpen\"}");

    auto conn = Serve({"ICY 200 OK\r\n"});
    ASSERT_TRUE(conn);
    std::unique_ptr<CPeer> client;
    ASSERT_TRUE(Streams(*conn, &client));
    EXPECT_TRUE(WaitUntil([&] { return console.RelayStatus("RELAY_R1") == "Start"; }));

    conn->Reset();
    EXPECT_TRUE(WaitUntil([&] { return console.RelayStatus("RELAY_R1") == "SOCKET RECV ERROR"; }))
        << console.RelayStatus("RELAY_R1");
    EXPECT_TRUE(client->WaitClosed(30000));

    conn = Serve({"ICY 200 OK\r\n"});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(Streams(*conn, &client));

    const auto stopped = Clock::now();
    console.Action("{\"action\":\"relayStop\",\"key\":\"RELAY_R1\"}");
    ASSERT_TRUE(WaitUntil([&] { return console.RelayStatus("RELAY_R1") == "Stop"; }));
    EXPECT_TRUE(client->WaitClosed(30000)) << "Stop left the relay's clients on its mountpoint";
    console.Action("{\"action\":\"relayStart\",\"key\":\"RELAY_R1\"}");
    conn = Serve({"ICY 200 OK\r\n"});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(Streams(*conn, &client));
    std::cout << "[figure] Stop, Start to a streaming relay client again: " << SecondsSince(stopped) << " s\n";
    EXPECT_EQ(console.RelayStatus("RELAY_R1"), "Start");
    EXPECT_EQ(m_pDown->Log().Count("Failed to mount:RELAY_R1"), 0u);
}

} // namespace
