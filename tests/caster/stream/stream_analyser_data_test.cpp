// The analyser against RTCM 3 streams recorded from real reference stations: its valid count
// must equal the good-CRC frames that an independent walk finds, and the station position must
// be the one the stream's 1005/1006 messages carry, in any block split and under chunked coding.
#include "caster/stream/StreamAnalyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "stream_analyser_frames.h"

using frames::Bytes;

namespace {

Bytes ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t Bits(const uint8_t* p, int pos, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; ++i, ++pos)
        v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
}

double Coord38(const uint8_t* p, int pos) {
    int64_t v = static_cast<int64_t>(Bits(p, pos, 38) << 26) >> 26;
    return static_cast<double>(v) * 0.0001;
}

// Frames with a good CRC, found by stepping over each good frame and one byte otherwise; the
// last station position (ECEF) of a 1005 or 1006 message.
struct Walk {
    size_t nFrames = 0;
    bool bPosition = false;
    double x = 0, y = 0, z = 0;
};

Walk WalkRtcm3(const Bytes& b) {
    Walk w;
    size_t i = 0;
    while (i + 6 <= b.size()) {
        size_t nLen = (b[i + 1] & 3u) << 8 | b[i + 2];
        if (b[i] == 0xD3 && i + nLen + 6 <= b.size()) {
            uint32_t crc = uint32_t{b[i + nLen + 3]} << 16 | uint32_t{b[i + nLen + 4]} << 8 | b[i + nLen + 5];
            if (frames::Crc24qBitwise(&b[i], nLen + 3) == crc) {
                ++w.nFrames;
                uint64_t nType = nLen >= 2 ? Bits(&b[i + 3], 0, 12) : 0;
                if ((nType == 1005 && nLen == 19) || (nType == 1006 && nLen == 21)) {
                    w.bPosition = true;
                    w.x = Coord38(&b[i + 3], 34);
                    w.y = Coord38(&b[i + 3], 74);
                    w.z = Coord38(&b[i + 3], 114);
                }
                i += nLen + 6;
                continue;
            }
        }
        ++i;
    }
    return w;
}

// Closed-form (Bowring) conversion, independent of the analyser's iteration.
void Bowring(double x, double y, double z, double& dLat, double& dLng, double& dHeight) {
    const double a = 6378137.0, e2 = 0.0066943799901413165, b = a * std::sqrt(1 - e2);
    const double ep2 = (a * a - b * b) / (b * b), p = std::hypot(x, y), th = std::atan2(z * a, p * b);
    double lat = std::atan2(z + ep2 * b * std::pow(std::sin(th), 3), p - e2 * a * std::pow(std::cos(th), 3));
    dLat = lat * 180 / M_PI;
    dLng = std::atan2(y, x) * 180 / M_PI;
    dHeight = p / std::cos(lat) - a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
}

// Feeds in blocks of nBlock bytes, or of random sizes up to 8192 when nBlock is 0.
void FeedSplit(StreamAnalyser& an, const Bytes& stream, size_t nBlock, uint32_t uSeed = 7) {
    std::mt19937 rng(uSeed);
    for (size_t i = 0; i < stream.size();) {
        size_t n = nBlock ? nBlock : std::uniform_int_distribution<size_t>(1, 8192)(rng);
        n = std::min(n, stream.size() - i);
        ASSERT_EQ(an.Feed(stream.data() + i, static_cast<int>(n)), static_cast<int>(n));
        auto block = an.GetBlock(an.GetRingLast());
        ASSERT_TRUE(std::equal(block.begin(), block.end(), stream.begin() + static_cast<long>(i),
                               stream.begin() + static_cast<long>(i + n)) &&
                    block.size() == n);
        an.ClearBlockReady();
        i += n;
    }
}

// The stream in HTTP chunks of random sizes.
Bytes Chunked(const Bytes& stream, uint32_t uSeed) {
    std::mt19937 rng(uSeed);
    Bytes out;
    for (size_t i = 0; i < stream.size();) {
        size_t n = std::min(std::uniform_int_distribution<size_t>(1, 3000)(rng), stream.size() - i);
        char sz[16];
        snprintf(sz, sizeof sz, "%zx\r\n", n);
        frames::Append(out, std::string(sz));
        out.insert(out.end(), stream.begin() + static_cast<long>(i),
                   stream.begin() + static_cast<long>(i + n));
        frames::Append(out, std::string("\r\n"));
        i += n;
    }
    frames::Append(out, std::string("0\r\n\r\n"));
    return out;
}

struct DataFile {
    const char* szName;
    size_t nGoodFrames; // as the data folder's README gives them
    // Good frames inside a failed candidate before any format is known: such a candidate is
    // not rescanned. In str17 the capture starts mid-frame; a 0x02 two bytes in reads as a CMR
    // header of length 48, whose candidate runs over the start of the first RTCM 3 frame.
    size_t nLostBeforeFormat;
    // Failed candidates; in str17 all three come before the first frame that is counted.
    uint64_t nErrors;
    double dLat, dLng, dHeight; // 0, 0, 0: compare with the walk's last station message
};

class RecordedStreams : public ::testing::TestWithParam<DataFile> {};

TEST_P(RecordedStreams, ValidFramesAndPositionMatchIndependentWalk) {
    const DataFile& d = GetParam();
    const Bytes stream = ReadFile(std::string(CORVANE_DATA_DIR) + "/" + d.szName);
    ASSERT_FALSE(stream.empty()) << d.szName;
    const Walk w = WalkRtcm3(stream);
    ASSERT_EQ(w.nFrames, d.nGoodFrames);
    ASSERT_TRUE(w.bPosition);
    double dLat = d.dLat, dLng = d.dLng, dHeight = d.dHeight;
    if (dLat == 0 && dLng == 0) Bowring(w.x, w.y, w.z, dLat, dLng, dHeight);

    struct Mode {
        const char* szName;
        size_t nBlock;
        bool bChunked;
    };
    for (const Mode& m : {Mode{"1 KB blocks", 1024, false}, Mode{"random blocks", 0, false},
                          Mode{"single bytes", 1, false}, Mode{"chunked, random blocks", 0, true}}) {
        SCOPED_TRACE(m.szName);
        StreamAnalyser an;
        an.SetChunked(m.bChunked);
        FeedSplit(an, m.bChunked ? Chunked(stream, 11) : stream, m.nBlock);
        EXPECT_EQ(an.GetValidFrames(), w.nFrames - d.nLostBeforeFormat);
        EXPECT_EQ(an.GetFormat(), StreamAnalyser::FORMAT_RTCM3);
        EXPECT_EQ(an.GetPositionFormat(), StreamAnalyser::FORMAT_RTCM3);
        EXPECT_NEAR(an.GetLatitude(), dLat, 0.000001);
        EXPECT_NEAR(an.GetLongitude(), dLng, 0.000001);
        EXPECT_NEAR(an.GetHeight(), dHeight, 0.01);
        EXPECT_EQ(an.GetErrorFrames(), d.nErrors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, RecordedStreams,
    ::testing::Values(DataFile{"str17_msm7_1006_500s.rtcm3", 4183, 1, 3, -35.315539, 149.010050, 800.03},
                      DataFile{"two_stations_legacy_msm_switch.rtcm3", 1565, 0, 0, 0, 0, 0},
                      DataFile{"uscl00chl0_all_types_1epoch.rtcm3", 35, 0, 0, -33.449846, -70.681351,
                               570.77}),
    [](const auto& info) {
        std::string s = info.param.szName;
        return s.substr(0, s.find('_'));
    });

} // namespace
