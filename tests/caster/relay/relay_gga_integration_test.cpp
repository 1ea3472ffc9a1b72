// The relay's side of the conversation with a remote caster, seen by a remote caster that the
// test plays: the request bytes, the GGA sentence in the request and after the reply for the
// frequency "Once", none at all for an empty frequency, and the relay client's stream, which
// holds exactly the blocks the remote sent after it attached and none of the remote's reply.
#include "RelayGga.h"

using namespace relaytest;

namespace {

TEST(RelayGga, OnceSendsTheSentenceInTheRequestAndOnceMore) {
    CFakeRemote remote;
    CCaster down("gga-once", GgaRelay(remote.Port(), "Once", "relay", "secret", "ONCE").Text());
    ASSERT_TRUE(down.Start()) << down.Output();
    auto conn = remote.Accept();
    ASSERT_TRUE(conn) << "the relay never connected";

    // The request ends with the sentence, without a line end.
    const std::string request = ReadRequest(*conn);
    ASSERT_TRUE(request.starts_with(RequestHead("M1", kAuthRelay))) << request;
    const std::string inRequest = request.substr(RequestHead("M1", kAuthRelay).size());
    EXPECT_TRUE(IsGga(inRequest)) << inRequest;

    // The reply and the first block in one piece: one more sentence, now with a line end.
    const std::vector<std::string> blocks = Blocks(6);
    ASSERT_TRUE(conn->Send("ICY 200 OK\r\n" + blocks[0]));
    const std::string afterReply = conn->Read(10000, "\r\n");
    ASSERT_TRUE(afterReply.ends_with("\r\n")) << afterReply;
    EXPECT_TRUE(IsGga(afterReply.substr(0, afterReply.size() - 2))) << afterReply;

    // A client of the relay mountpoint gets the later blocks exactly (the sentence goes before
    // the first block is passed on, so a client quick enough also gets that block, but never the
    // reply line); no further sentence.
    auto client = AttachClient(down.Port(), kAuthAlice, "RELAY_ONCE");
    ASSERT_TRUE(client);
    std::string sent = blocks[0];
    std::vector<size_t> ends{sent.size()};
    for (size_t i = 1; i < blocks.size(); ++i) {
        ASSERT_TRUE(conn->Send(blocks[i]));
        sent += blocks[i];
        ends.push_back(sent.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string got = client->Read(sent.size() - ends[0]);
    got += client->Read(sent.size(), 300);
    EXPECT_TRUE(TailFromPiece(got, sent, ends, 1));
    EXPECT_EQ(conn->Read(1000), "") << "a further sentence for the frequency Once";
    EXPECT_FALSE(conn->Closed());
}

TEST(RelayGga, EmptyFrequencySendsNoSentence) {
    CFakeRemote remote;
    // No user and no password: the Authorization line still goes, with the Base64 text of ":".
    CCaster down("gga-none", GgaRelay(remote.Port(), "", "", "", "NONE").Text());
    ASSERT_TRUE(down.Start()) << down.Output();
    auto conn = remote.Accept();
    ASSERT_TRUE(conn) << "the relay never connected";

    EXPECT_EQ(ReadRequest(*conn), RequestHead("M1", kAuthEmpty));
    const std::vector<std::string> blocks = Blocks(4);
    ASSERT_TRUE(conn->Send("ICY 200 OK\r\n"));
    auto client = AttachClient(down.Port(), kAuthAlice, "RELAY_NONE");
    ASSERT_TRUE(client);
    std::string sent;
    for (const std::string& block : blocks) {
        ASSERT_TRUE(conn->Send(block));
        sent += block;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(client->Read(sent.size()) == sent)
        << "the relay client's stream differs from the blocks sent";
    EXPECT_EQ(client->Read(1, 300), "");
    EXPECT_EQ(conn->Read(1000), "") << "a sentence although the frequency is empty";
    EXPECT_FALSE(conn->Closed());
}

} // namespace
