// The largest RTCM 3 frames through the real caster: a source sends frames of up to 1023 payload
// bytes between ordinary ones; the rover receives every byte and the status page counts every
// frame valid and none as an error.
#include "tests/hostile/HostileHarness.h"

#include "stream_analyser_frames.h"

#include <regex>

namespace {

using frames::Bytes;
using hostile::CPeer;
using hostile::WaitUntil;

class LargeRtcm3Frames : public hostile::CasterFixture {};

std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST_F(LargeRtcm3Frames, CountValidAndReachTheRover) {
    StartCaster();
    CPeer source(m_nPort);
    ASSERT_TRUE(source.Send(hostile::SourceV1(hostile::kUser, hostile::kKey, "BIG")));
    ASSERT_EQ(source.ReadLine(), "ICY 200 OK");
    CPeer rover(m_nPort, "127.0.0.2");
    ASSERT_TRUE(rover.Send(hostile::RoverGet(hostile::kUser, hostile::kKey, "BIG")));
    ASSERT_EQ(rover.Read(12), "ICY 200 OK\r\n");

    // Ordinary frames until the rover is attached and receives them.
    int sent = 0;
    std::string got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            ++sent;
            if (!source.Send(Text(frames::Rtcm3Msg(1077, 120, uint32_t(sent))))) return false;
            got += rover.ReadWhile([](const std::string& s) { return !s.empty(); }, 200);
            return !got.empty();
        },
        20000));

    // Payloads of 1018 to 1023 bytes hold start bytes of every framing, as MSM data does.
    Bytes stream;
    for (int len = 1018; len <= 1023; ++len) {
        frames::Append(stream, frames::Rtcm3(frames::Payload(1077, len, uint32_t(len), true)));
        frames::Append(stream, frames::Rtcm3Msg(1087, 60, uint32_t(len)));
    }
    const std::string text = Text(stream);
    ASSERT_TRUE(source.Send(text));
    sent += 12;
    got += rover.ReadWhile([&](const std::string& s) { return s.ends_with(text); }, 20000);
    EXPECT_TRUE(got.ends_with(text)) << "the rover got " << got.size() << " bytes";

    // Error/Valid Package of the mountpoint's statistics row.
    const std::regex row("<tr><td>BIG</td><td>[^<]*</td><td>[^<]*</td><td>[^<]*</td><td>(\\d+)/(\\d+)</td>");
    const std::string want = "0/" + std::to_string(sent);
    std::string seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            CPeer web(m_nPort);
            web.Send("GET /Ntrip.html?usr=alice&pwd=ALICEKEY HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string page = web.ReadAll(5000);
            std::smatch m;
            if (!std::regex_search(page, m, row)) return false;
            seen = m[1].str() + "/" + m[2].str();
            return seen == want;
        },
        20000))
        << "Error/Valid " << seen << ", expected " << want;
}

} // namespace
