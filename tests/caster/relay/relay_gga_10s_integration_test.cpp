// The GGA schedule of the frequency "10S" at a remote caster that the test plays: a sentence in
// the request, one with the first block after the reply, none for the blocks of the next seconds
// nor while no data arrives, and the next one with the first block that comes 10 seconds or more
// after the previous sentence. Runs for about 15 seconds (label slow).
#include "RelayGga.h"

using namespace relaytest;

namespace {

TEST(RelayGgaSlow, TenSecondsFollowTheArrivingData) {
    CFakeRemote remote;
    CCaster down("gga-10s", GgaRelay(remote.Port(), "10S", "relay", "secret", "TEN").Text());
    ASSERT_TRUE(down.Start()) << down.Output();
    auto conn = remote.Accept();
    ASSERT_TRUE(conn) << "the relay never connected";

    const std::string request = ReadRequest(*conn);
    ASSERT_TRUE(request.starts_with(RequestHead("M1", kAuthRelay))) << request;
    EXPECT_TRUE(IsGga(request.substr(RequestHead("M1", kAuthRelay).size())));

    const std::vector<std::string> blocks = Blocks(9);
    ASSERT_TRUE(conn->Send("ICY 200 OK\r\n" + blocks[0]));
    const std::string first = conn->Read(10000, "\r\n");
    ASSERT_TRUE(first.ends_with("\r\n")) << first;
    EXPECT_TRUE(IsGga(first.substr(0, first.size() - 2))) << first;

    // A block a second for 7 seconds, then 3.5 seconds without data (less than the relay's
    // receive limit): nothing comes back.
    std::string between;
    for (size_t i = 1; i <= 7; ++i) {
        ASSERT_TRUE(conn->Send(blocks[i]));
        between += conn->Read(1000);
    }
    between += conn->Read(3500);
    EXPECT_EQ(between, "") << "a sentence less than 10 seconds after the previous one";

    // More than 10 seconds after the first sentence, the next block brings the next one.
    ASSERT_TRUE(conn->Send(blocks[8]));
    const std::string next = conn->Read(10000, "\r\n");
    ASSERT_TRUE(next.ends_with("\r\n")) << next;
    EXPECT_TRUE(IsGga(next.substr(0, next.size() - 2))) << next;
    EXPECT_FALSE(conn->Closed());
}

} // namespace
