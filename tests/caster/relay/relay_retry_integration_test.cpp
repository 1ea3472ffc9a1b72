// A remote caster that stops in the middle of a relayed stream and comes back on the same port:
// the relay's mountpoint is removed downstream together with its clients as soon as the remote's
// connection ends, the relay connects again, and a client that comes back receives the stream
// again, byte for byte.
#include "RelayPeers.h"

using namespace relaytest;

namespace {

// The upstream caster's source of MP1 and its own client, which paces the stream.
struct Upstream {
    std::unique_ptr<CPeer> source;
    std::unique_ptr<CPeer> own;
};

void Connect(int port, Upstream* up) {
    up->source = std::make_unique<CPeer>(port);
    ASSERT_TRUE(up->source->Send("SOURCE alice@ALICEKEY /MP1\r\nSource-Agent: NTRIP test/1.0\r\n\r\n"));
    ASSERT_EQ(up->source->Read(12), "ICY 200 OK\r\n");
    up->own = AttachClient(port, kAuthAlice, "MP1");
    ASSERT_TRUE(up->own);
}

TEST(RelayRetry, RemoteCasterStopsAndComesBack) {
    // The remote caster comes back on the same port: held from the start.
    CPortReservation upPort;
    ASSERT_GT(upPort.Port(), 0);
    CCaster up("retry-up");
    ASSERT_TRUE(up.Start(upPort.Port())) << up.Output();
    Upstream stream;
    ASSERT_NO_FATAL_FAILURE(Connect(up.Port(), &stream));

    RelayLine line;
    line.nPort = up.Port();
    line.strUser = "alice";
    line.strPassword = "ALICEKEY";
    line.strMount = "MP1";
    line.strRelayMount = "R1";
    CCaster down("retry-down", line.Text());
    ASSERT_TRUE(down.Start()) << down.Output();

    auto send = [&](const std::string& piece) { return stream.source->Send(piece); };
    ASSERT_NO_FATAL_FAILURE(RelayStream(send, *stream.own, down.Port(), "RELAY_R1", 20000, 20));
    // A client that stays through the outage.
    auto client = AttachClient(down.Port(), kAuthAlice, "RELAY_R1");
    ASSERT_TRUE(client);

    // The remote caster stops and is back on its port before the relay's pause between attempts
    // is over (a refused connection would end the relay), with its source streaming again.
    const int port = up.Port();
    up.Stop();
    ASSERT_TRUE(up.Start(port)) << up.Output();
    ASSERT_NO_FATAL_FAILURE(Connect(port, &stream));

    // The relay mountpoint goes with the relay's connection, with its clients; the stream keeps
    // running upstream meanwhile.
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3");
    size_t at = 0;
    bool upstreamOk = true;
    WaitUntil(
        [&] {
            const std::string piece = data.substr(at, kPiece);
            at = (at + kPiece) % (data.size() - kPiece);
            upstreamOk = send(piece) && stream.own->Read(piece.size()) == piece;
            return !upstreamOk || client->WaitClosed(50);
        },
        25000);
    ASSERT_TRUE(upstreamOk) << "the restarted upstream caster did not pass its stream on";
    ASSERT_TRUE(client->Closed()) << "the relay client was not dropped with the relay mountpoint";
    EXPECT_EQ(down.Log().Count("suspend [RELAY_R1]"), 0u) << "the mountpoint waited for the silence rule";

    // The relay connects again and a new client receives the stream exactly (a failure prints
    // both casters' logs as they end).
    EXPECT_NO_FATAL_FAILURE(RelayStream(send, *stream.own, down.Port(), "RELAY_R1", 25000, 40));
    EXPECT_TRUE(down.Log().Logged("NtripClient RELAY_R1 was connected.", 3));
}

} // namespace
