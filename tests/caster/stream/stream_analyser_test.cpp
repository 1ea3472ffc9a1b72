#include "caster/stream/StreamAnalyser.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "stream_analyser_frames.h"

using frames::Append;
using frames::Bytes;

// The detail lines are observed by standing in for the logging library's mlog in this binary.
namespace {
struct LogLine {
    int nLevel, nCode;
    std::string strText;
};
std::vector<LogLine> g_arrLog;
} // namespace

extern "C" int mlog(MlogHandle*, int level, int code, const char* format, ...) {
    char sz[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(sz, sizeof sz, format, ap);
    va_end(ap);
    g_arrLog.push_back({level, code, sz});
    return 0;
}

namespace {

// Feeds the stream in blocks of nBlock bytes (0: all at once) and checks that every block is
// stored unchanged.
void FeedAll(StreamAnalyser& an, const Bytes& stream, size_t nBlock = 0) {
    if (nBlock == 0) nBlock = stream.size() ? stream.size() : 1;
    for (size_t i = 0; i < stream.size(); i += nBlock) {
        int n = static_cast<int>(std::min(nBlock, stream.size() - i));
        ASSERT_EQ(an.Feed(stream.data() + i, n), n);
        ASSERT_EQ(an.GetBlockReady(), StreamAnalyser::BLOCK_READY);
        auto block = an.GetBlock(an.GetRingLast());
        ASSERT_EQ(Bytes(block.begin(), block.end()), Bytes(stream.begin() + i, stream.begin() + i + n));
        an.ClearBlockReady();
    }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        Append(out, p);
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct StreamCase {
    const char* szName;
    Bytes stream;
    uint64_t nValid, nErrors;
    int nFormat;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.szName;
}

std::vector<StreamCase> MakeStreamCases() {
    using namespace frames;
    const Bytes f1 = Rtcm3Msg(1077, 40, 1), f2 = Rtcm3Msg(1087, 33, 2), f3 = Rtcm3Msg(1230, 6, 3);
    const Bytes bad = Rtcm3Msg(1097, 25, 4, true);
    // A junk 0xD3 whose length takes in the nCovered bytes after it and 10 more; its CRC fails
    // and the rescan must find the frames inside it.
    auto junk = [](size_t nCovered) {
        size_t nPayload = nCovered + 7;
        return Bytes{0xD3, static_cast<uint8_t>(nPayload >> 8), static_cast<uint8_t>(nPayload)};
    };
    // An empty frame whose CRC fails: a false start that fails at its sixth byte.
    const Bytes falseStart = {0xD3, 0x00, 0x00, 0x00, 0x00, 0x00};
    // A start byte whose 14-byte candidate takes in the start of the next frame.
    const Bytes shortStart = {0xD3, 0x00, 0x08};
    const Bytes oem = Oem(43, Bytes(60, 0x11));
    const Bytes nmea = Text("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    // Letters of six-of-eight form after 'f' (0x66) and 'Y' (0x59), the RTCM 2 start bytes.
    const Bytes text = Text("$GPTXT,01,01,02,fYnal ANTENNA OK Yes*1f\r\n");
    Bytes falseStartRun;
    for (int i = 0; i < 5; ++i)
        Append(falseStartRun, falseStart);
    // The largest frames, their payloads holding start bytes of every framing as real MSM data
    // does.
    const Bytes big1023 = Rtcm3(Payload(1077, 1023, 5, true)), big1018 = Rtcm3(Payload(1127, 1018, 6, true));
    Bytes cmr103 = Cmr(0x93, {0x00, 0x10, 0x20, 0x30, 0x40});

    return {
        {"GoodFramesCountValid", Concat({f1, f2, f3}), 3, 0, StreamAnalyser::FORMAT_RTCM3},
        {"BadCrcBeforeFormatCountsError", Concat({bad, f1, f2}), 2, 1, StreamAnalyser::FORMAT_RTCM3},
        {"BadCrcAfterFormatRescannedWithoutError", Concat({f1, bad, f2, f3}), 3, 0,
         StreamAnalyser::FORMAT_RTCM3},
        {"RescanFindsFramesInsideFalseStart", Concat({f1, junk(f2.size() + f3.size()), f2, f3, f1, f2}), 5, 0,
         StreamAnalyser::FORMAT_RTCM3},
        {"RescanRestartsAfterEachFailedInnerStart",
         Concat({f1, junk(falseStart.size() + shortStart.size() + f2.size() + f3.size()), falseStart,
                 shortStart, f2, f3, f1, f2}),
         5, 0, StreamAnalyser::FORMAT_RTCM3},
        {"D3RunOfFalseStartsBeforeAnyFrame", Concat({falseStartRun, f1, f2}), 2, 5,
         StreamAnalyser::FORMAT_RTCM3},
        {"NmeaLinesBetweenFramesAreNoErrors", Concat({nmea, text, f1, nmea, f2, text, nmea, f3, text}), 3, 0,
         StreamAnalyser::FORMAT_RTCM3},
        {"LongTextWithoutLineEndIsNoError", Concat({Text(std::string(3000, 'x')), f1}), 1, 0,
         StreamAnalyser::FORMAT_RTCM3},
        {"OemBinaryChangesNothing", Concat({oem, oem}), 0, 0, StreamAnalyser::FORMAT_UNKNOWN},
        {"OemBinaryBetweenRtcm3ChangesNothing", Concat({f1, oem, f2}), 2, 0, StreamAnalyser::FORMAT_RTCM3},
        {"OemBinaryBadCrcIsAnError", Concat({Oem(43, Bytes(60, 0x11), true), f1}), 1, 1,
         StreamAnalyser::FORMAT_RTCM3},
        {"CmrFrames", Concat({cmr103, Cmr(0x94, Bytes(30, 7)), cmr103}), 3, 0, StreamAnalyser::FORMAT_CMR},
        {"CmrBadChecksumBeforeFormat", Concat({Cmr(0x93, Bytes(9, 1), true), cmr103}), 1, 1,
         StreamAnalyser::FORMAT_CMR},
        {"CmrAfterRtcm3SwitchesFormat", Concat({f1, cmr103}), 2, 0, StreamAnalyser::FORMAT_CMR},
        {"Rtcm3LongestFrameThatFits", Concat({Rtcm3Msg(1042, 1023), f1}), 2, 0, StreamAnalyser::FORMAT_RTCM3},
        {"LargestRtcm3FramesBetweenOrdinaryOnesAreValid", Concat({f1, big1023, f2, big1018, f3, big1023, f1}),
         7, 0, StreamAnalyser::FORMAT_RTCM3},
        // Unframed text without a line end stays in the buffer ahead of the frame.
        {"Rtcm3TooLongForBufferFails", Concat({Text("x"), Rtcm3Msg(1042, 1023), f1}), 1, 1,
         StreamAnalyser::FORMAT_RTCM3},
    };
}

class StreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCases, CountsAndFormatInAnyBlockSplit) {
    const StreamCase& c = GetParam();
    for (size_t nBlock : {size_t{0}, size_t{1}, size_t{7}, size_t{1024}}) {
        SCOPED_TRACE("block size " + std::to_string(nBlock));
        StreamAnalyser an;
        FeedAll(an, c.stream, nBlock);
        EXPECT_EQ(an.GetValidFrames(), c.nValid);
        EXPECT_EQ(an.GetErrorFrames(), c.nErrors);
        EXPECT_EQ(an.GetFormat(), c.nFormat);
    }
}

INSTANTIATE_TEST_SUITE_P(StreamAnalyser, StreamCases, ::testing::ValuesIn(MakeStreamCases()),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST(StreamAnalyser, Message1005GivesStationPosition) {
    StreamAnalyser an;
    EXPECT_EQ(an.GetPositionFormat(), 0);
    FeedAll(an, frames::Rtcm3(frames::StationPayload(1005, 4075580.3, 931853.5, 4801568.2)));
    EXPECT_EQ(an.GetValidFrames(), 1u);
    EXPECT_NEAR(an.GetLatitude(), 49.14420, 0.00001);
    EXPECT_NEAR(an.GetLongitude(), 12.87891, 0.00001);
    EXPECT_NEAR(an.GetHeight(), 665.87, 0.01);
    EXPECT_EQ(an.GetPositionFormat(), StreamAnalyser::FORMAT_RTCM3);
}

TEST(StreamAnalyser, Message1006WithNegativeCoordinates) {
    StreamAnalyser an;
    FeedAll(an, frames::Rtcm3(frames::StationPayload(1006, -4467102.3061, 2683039.5304, -3666949.9820)));
    EXPECT_NEAR(an.GetLatitude(), -35.315539, 0.000001);
    EXPECT_NEAR(an.GetLongitude(), 149.010050, 0.000001);
    EXPECT_NEAR(an.GetHeight(), 800.03, 0.01);
}

TEST(StreamAnalyser, StationMessagesOfWrongLengthChangeNothing) {
    StreamAnalyser an;
    Bytes p1006 = frames::StationPayload(1006, -4467102.3061, 2683039.5304, -3666949.9820);
    p1006.pop_back(); // 20-byte payload
    Bytes p1005 = frames::StationPayload(1005, -4467102.3061, 2683039.5304, -3666949.9820);
    p1005.push_back(0); // 20-byte payload
    FeedAll(an, Concat({frames::Rtcm3(frames::StationPayload(1005, 4075580.3, 931853.5, 4801568.2)),
                        frames::Rtcm3(p1006), frames::Rtcm3(p1005)}));
    EXPECT_EQ(an.GetValidFrames(), 3u);
    EXPECT_NEAR(an.GetLatitude(), 49.14420, 0.00001);
    EXPECT_NEAR(an.GetLongitude(), 12.87891, 0.00001);
}

TEST(StreamAnalyser, EcefToGeodeticAtPolesAndCentre) {
    double dLat, dLng, dHeight;
    StreamAnalyser::EcefToGeodetic(0, 0, 6356752.3142, dLat, dLng, dHeight);
    EXPECT_DOUBLE_EQ(dLat, 90.0);
    EXPECT_EQ(dLng, 0.0);
    EXPECT_NEAR(dHeight, 0.0, 0.001);
    StreamAnalyser::EcefToGeodetic(0, 0, -6356852.3142, dLat, dLng, dHeight);
    EXPECT_DOUBLE_EQ(dLat, -90.0);
    EXPECT_NEAR(dHeight, 100.0, 0.001);
    // Degenerate coordinates from a damaged message end in bounded time with finite values.
    for (double z : {0.0, 1e-4, -1e-4, 1.37e7}) {
        StreamAnalyser::EcefToGeodetic(1e-4, 0, z, dLat, dLng, dHeight);
        EXPECT_TRUE(std::isfinite(dLat) && std::isfinite(dHeight)) << z;
    }
}

// "1a" CR LF, 26 data bytes (one frame), CR LF; then a frame split over two chunks.
TEST(StreamAnalyser, ChunkedCodingIsRemovedFromTheFramerView) {
    const Bytes f1 = frames::Rtcm3Msg(1077, 20), f2 = frames::Rtcm3Msg(1087, 33, 5);
    ASSERT_EQ(f1.size(), 26u);
    char szRest[16];
    snprintf(szRest, sizeof szRest, "%zX\r\n", f2.size() - 5);
    Bytes stream = Concat({Text("1a\r\n"), f1, Text("\r\n"), Text("5\r\n"), Bytes(f2.begin(), f2.begin() + 5),
                           Text("\r\n"), Text(szRest), Bytes(f2.begin() + 5, f2.end()), Text("\r\n")});
    for (size_t nBlock : {size_t{0}, size_t{1}, size_t{3}}) {
        StreamAnalyser an;
        an.SetChunked(true);
        FeedAll(an, stream, nBlock);
        EXPECT_EQ(an.GetValidFrames(), 2u) << nBlock;
        EXPECT_EQ(an.GetErrorFrames(), 0u) << nBlock;
    }
    // The same bytes without chunked decoding: the size lines break the split frame.
    StreamAnalyser plain;
    FeedAll(plain, stream);
    EXPECT_EQ(plain.GetValidFrames(), 1u);
}

TEST(StreamAnalyser, ChunkSizeLinesThatAreNotSizes) {
    const Bytes f = frames::Rtcm3Msg(1077, 20);
    // "zz" and "-1" give 0, so the next line is read as a size line again; "0x1a" is hex.
    for (const char* szLine : {"zz\r\n", "-1\r\n", "\r\n", "123456789abc\r\n"}) {
        Bytes stream = Concat({Text(szLine), Text("5\r\n"), Bytes(f.begin(), f.begin() + 5), Text("\r\n"),
                               Text("0x15\r\n"), Bytes(f.begin() + 5, f.end()), Text("\r\n")});
        StreamAnalyser an;
        an.SetChunked(true);
        FeedAll(an, stream);
        if (std::string(szLine) == "123456789abc\r\n") {
            // Cut at 7 digits: a 0x1234567-byte chunk swallows the rest as data, still framed.
            EXPECT_EQ(an.GetValidFrames(), 0u);
        } else {
            EXPECT_EQ(an.GetValidFrames(), 1u) << szLine;
        }
    }
}

// Rescanned bytes were de-chunked when they were fed; decoding them again would shift the chunk
// boundaries and lose the frames after a damaged one.
TEST(StreamAnalyser, ChunkedRescanDoesNotShiftChunkBoundaries) {
    using namespace frames;
    const Bytes f1 = Rtcm3Msg(1077, 40, 1), f2 = Rtcm3Msg(1087, 33, 2), bad = Rtcm3Msg(1097, 25, 4, true);
    Bytes data = Concat({f1, bad, f2, f1, f2});
    char szSize[16];
    snprintf(szSize, sizeof szSize, "%zx\r\n", data.size());
    Bytes stream = Concat({Text(szSize), data, Text("\r\n"), Text(szSize), data, Text("\r\n")});
    StreamAnalyser an;
    an.SetChunked(true);
    FeedAll(an, stream, 100);
    EXPECT_EQ(an.GetValidFrames(), 8u);
}

TEST(StreamAnalyser, Rtcm2FramesWithValidParity) {
    frames::Rtcm2Encoder enc;
    Bytes stream;
    int nInverted = 0;
    for (int i = 0; i < 12; ++i) {
        std::vector<uint32_t> data;
        for (int w = 0; w < i % 5; ++w)
            data.push_back(0x9A5C3Fu * static_cast<uint32_t>(i + w + 1));
        Bytes f = enc.Frame(i % 2 ? 18 : 1, data);
        nInverted += f[0] == 0x59;
        Append(stream, f);
    }
    // Frames sent after a word ending in D30 = 1 begin with the inverted start byte 0x59.
    ASSERT_GT(nInverted, 0);
    for (size_t nBlock : {size_t{0}, size_t{1}, size_t{13}}) {
        StreamAnalyser an;
        FeedAll(an, stream, nBlock);
        EXPECT_EQ(an.GetValidFrames(), 12u) << nBlock;
        EXPECT_EQ(an.GetErrorFrames(), 0u) << nBlock;
        EXPECT_EQ(an.GetFormat(), StreamAnalyser::FORMAT_RTCM2);
    }
}

// After a failed frame the parity bits of the word before the next frame are not known; the
// frames here end in D29 = D30 = 0 so that the next one is found at once.
TEST(StreamAnalyser, Rtcm2BrokenParity) {
    const std::vector<uint32_t> data = {0x123456, 0x654321, 0x0F0F0F};
    {
        // Before any format: the broken frame counts an error; the frame after it is found.
        frames::Rtcm2Encoder enc;
        Bytes broken = enc.Frame(1, data, 3, true);
        ASSERT_TRUE(enc.TailIsZero());
        StreamAnalyser an;
        FeedAll(an, Concat({broken, enc.Frame(1, data)}));
        EXPECT_EQ(an.GetValidFrames(), 1u);
        EXPECT_EQ(an.GetErrorFrames(), 1u);
    }
    frames::Rtcm2Encoder enc;
    Bytes good1 = enc.Frame(1, data);
    Bytes broken = enc.Frame(1, data, 3, true);
    ASSERT_TRUE(enc.TailIsZero());
    Bytes good2 = enc.Frame(1, data);
    Bytes good3 = enc.Frame(3, {0x111111});
    StreamAnalyser an;
    FeedAll(an, Concat({good1, broken, good2, good3}));
    EXPECT_EQ(an.GetValidFrames(), 3u);
    EXPECT_EQ(an.GetErrorFrames(), 0u); // rescanned: the rescan ends without a failure
    EXPECT_EQ(an.GetFormat(), StreamAnalyser::FORMAT_RTCM2);
}

TEST(StreamAnalyser, DetailLinesOnlyInDetailModeWithHandle) {
    using namespace frames;
    MlogHandle log{};
    Bytes stream = Concat({Rtcm3Msg(1077, 40), Cmr(0x93, {0, 0x00, 0, 0, 0}), Cmr(0x93, {0, 0x20, 0, 0, 0}),
                           Cmr(0x93, {0, 0x40, 0, 0, 0}), Cmr(0x93, {0, 0x60, 0, 0, 0}),
                           Cmr(0x94, Bytes(30, 1)), Cmr(0x95, {1}), Oem(0xFFFE, Bytes(12, 3))});
    frames::Rtcm2Encoder enc;
    Append(stream, enc.Frame(1, {0x111111}));

    g_arrLog.clear();
    StreamAnalyser quiet(&log);
    FeedAll(quiet, stream);
    StreamAnalyser noHandle(nullptr);
    noHandle.SetDetail(true);
    FeedAll(noHandle, stream);
    EXPECT_TRUE(g_arrLog.empty());

    StreamAnalyser an(&log);
    an.SetDetail(true);
    FeedAll(an, stream);
    std::vector<std::string> texts;
    for (const LogLine& l : g_arrLog) {
        EXPECT_EQ(l.nLevel, 5);
        EXPECT_EQ(l.nCode, 333);
        texts.push_back(l.strText);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"[RTCM3] LENGTH:43, TYPE:1077", "[CMR] LENGTH:9, TYPE:103",
                                               "[CMR] LENGTH:9, TYPE:105", "[CMR] LENGTH:9, TYPE:310",
                                               "[CMR] LENGTH:9, TYPE:0", "[CMR] LENGTH:34, TYPE:717",
                                               "[CMR] LENGTH:5, TYPE:0", "[BINARY DATA] LENGTH:40, TYPE:-2",
                                               "[RTCM2] LENGTH:15"}));
}

TEST(StreamAnalyser, RingKeepsTheLastTenBlocksUnchanged) {
    StreamAnalyser an;
    EXPECT_EQ(an.GetBlockReady(), 0);
    std::vector<Bytes> blocks;
    for (int i = 0; i < 23; ++i) {
        blocks.push_back(Bytes(static_cast<size_t>(i * 37 % 300 + 1), static_cast<uint8_t>(i)));
        ASSERT_EQ(an.Feed(blocks.back().data(), static_cast<int>(blocks.back().size())),
                  static_cast<int>(blocks.back().size()));
        EXPECT_EQ(an.GetRingLast(), i % 10);
        EXPECT_EQ(an.GetBlockReady(), StreamAnalyser::BLOCK_READY);
        an.ClearBlockReady();
        EXPECT_EQ(an.GetBlockReady(), 0);
    }
    // Slot after the newest is emptied; the eight before it still hold their blocks.
    EXPECT_TRUE(an.GetBlock((22 + 1) % 10).empty());
    for (int i = 14; i <= 22; ++i) {
        auto b = an.GetBlock(i % 10);
        EXPECT_EQ(Bytes(b.begin(), b.end()), blocks[static_cast<size_t>(i)]) << i;
    }
    EXPECT_TRUE(an.GetBlock(-1).empty());
    EXPECT_TRUE(an.GetBlock(10).empty());
    EXPECT_EQ(an.Feed(nullptr, 5), 0);
    EXPECT_EQ(an.Feed(blocks[0].data(), -1), 0);
}

TEST(StreamAnalyser, CountsContinueFromSeed) {
    StreamAnalyser an;
    an.SeedCounts(1000, 7);
    FeedAll(an, Concat({frames::Rtcm3Msg(1077, 40, 1, true), frames::Rtcm3Msg(1077, 40)}));
    EXPECT_EQ(an.GetValidFrames(), 1001u);
    EXPECT_EQ(an.GetErrorFrames(), 8u);
}

TEST(StreamAnalyser, FormatNames) {
    EXPECT_STREQ(StreamAnalyser::FormatName(0), "UNKNOWN");
    EXPECT_STREQ(StreamAnalyser::FormatName(1), "CMR");
    EXPECT_STREQ(StreamAnalyser::FormatName(2), "RTCM2");
    EXPECT_STREQ(StreamAnalyser::FormatName(3), "RTCM3");
    EXPECT_STREQ(StreamAnalyser::FormatName(4), "OTHER");
    EXPECT_STREQ(StreamAnalyser::FormatName(5), "UNKNOWN");
    EXPECT_STREQ(StreamAnalyser::FormatName(-1), "UNKNOWN");
}

} // namespace

// Where a stream can change hands: just past the first good frame that ends in a block, with
// frames split across blocks, a failed frame and text in between.
TEST(StreamAnalyser, FirstFrameEndOfEachBlock) {
    const Bytes a = frames::Rtcm3Msg(1077, 40, 1);
    const Bytes b = frames::Rtcm3Msg(1087, 30, 2);
    const Bytes bad = frames::Rtcm3Msg(1097, 20, 3, true);
    Bytes stream;
    Append(stream, a);
    Append(stream, b);
    Append(stream, bad);
    Append(stream, a);
    StreamAnalyser an;
    auto feed = [&](size_t from, size_t to) {
        an.Feed(stream.data() + from, int(to - from));
        return an.GetFirstFrameEnd();
    };
    const size_t endA = a.size(), endB = endA + b.size(), endBad = endB + bad.size();
    EXPECT_EQ(feed(0, 10), -1);                          // inside the first frame
    EXPECT_EQ(feed(10, endB), int(endA - 10));           // the first frame ends, then the second
    EXPECT_EQ(feed(endB, endBad + 5), -1);               // a frame that fails its check
    EXPECT_EQ(feed(endBad + 5, stream.size()), int(stream.size() - endBad - 5));
    const std::string text = "$GPGGA,no frame here\r\n";
    an.Feed(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
    EXPECT_EQ(an.GetFirstFrameEnd(), -1);
}
