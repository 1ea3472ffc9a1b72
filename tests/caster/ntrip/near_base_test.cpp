// The nearest-base choice's pure parts: GGA sentences from untrusted bytes, the distance, the
// choice with its hysteresis, positions from STR entries and the [NEAR] settings.
#include "NmeaSentence.h"
#include "caster/ntrip/GgaReader.h"
#include "caster/ntrip/NearBase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// "$" + body + "*" + its checksum.
using nmeatest::Sentence;

const std::string kGood = Sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

} // namespace

TEST(GgaReader, ParsesPositionsOfEveryHemisphere) {
    auto fix = ParseGga(kGood);
    ASSERT_TRUE(fix);
    EXPECT_NEAR(fix->m_dLat, 48.1173, 1e-4);
    EXPECT_NEAR(fix->m_dLon, 11.516667, 1e-6);

    fix = ParseGga(Sentence("GNGGA,000000.00,3352.1280,S,15112.5600,W,4,12,0.8,10.0,M,0,M,1.0,0001"));
    ASSERT_TRUE(fix);
    EXPECT_NEAR(fix->m_dLat, -33.868800, 1e-6);
    EXPECT_NEAR(fix->m_dLon, -151.209333, 1e-6);
}

TEST(GgaReader, RefusesBadSentences) {
    std::string wrongSum = kGood;
    wrongSum.back() = wrongSum.back() == '0' ? '1' : '0';
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"wrong checksum", wrongSum},
        {"no checksum", kGood.substr(0, kGood.find('*'))},
        {"checksum not hex", kGood.substr(0, kGood.find('*')) + "*G1"},
        {"other sentence", Sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")},
        {"garbage", "\x01\xff$GPGGA,,*zz"},
        {"empty fields", Sentence("GPGGA,,,,,,0,,,,,,,,")},
        {"no fix", Sentence("GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,")},
        {"latitude beyond 90", Sentence("GPGGA,123519,9107.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
        {"longitude beyond 180", Sentence("GPGGA,123519,4807.038,N,18131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
        {"minutes of 60", Sentence("GPGGA,123519,4860.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
        {"bad hemisphere", Sentence("GPGGA,123519,4807.038,X,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
        {"sign in a field", Sentence("GPGGA,123519,-4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
        {"short degrees", Sentence("GPGGA,123519,807.038,N,1131.000,E,1,08,0.9,545.4,M,46.9,M,,")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseGga(c.line)) << c.what;
}

TEST(GgaReader, LinesSplitAcrossReceivesAndOverlongOnesDropped) {
    CGgaLineReader reader;
    // A sentence split in three receives counts once it is whole.
    EXPECT_FALSE(reader.Feed(kGood.substr(0, 10)));
    EXPECT_FALSE(reader.Feed(kGood.substr(10)));
    EXPECT_TRUE(reader.Feed("\r\n"));

    // An overlong line is dropped whole, even when a good sentence ends it without a line end
    // between them; the next line is read again.
    EXPECT_FALSE(reader.Feed(std::string(5000, 'x') + kGood + "\r\n"));
    EXPECT_TRUE(reader.Feed(kGood + "\n"));

    // Of several sentences in one receive the last good one counts.
    const std::string south = Sentence("GPGGA,1,4807.038,S,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    auto fix = reader.Feed(kGood + "\r\n" + south + "\r\nnoise\r\n");
    ASSERT_TRUE(fix);
    EXPECT_LT(fix->m_dLat, 0);
}

TEST(GgaReader, GreatCircleDistances) {
    EXPECT_DOUBLE_EQ(GreatCircleKm(48.0, 11.0, 48.0, 11.0), 0.0);
    // One degree of latitude: about 111.2 km; a quarter of the equator: about 10008 km.
    EXPECT_NEAR(GreatCircleKm(0, 0, 1, 0), 111.195, 0.01);
    EXPECT_NEAR(GreatCircleKm(0, 0, 0, 90), 10007.5, 0.5);
    // Across the date line the short way round.
    EXPECT_NEAR(GreatCircleKm(0, 179.5, 0, -179.5), 111.195, 0.01);
    EXPECT_NEAR(GreatCircleKm(90, 0, -90, 0), 20015.1, 0.5);
}

TEST(NearBase, ChoiceWithHysteresisAndReach) {
    // Bases on the equator 0.1 degree (11.1 km) apart.
    const std::vector<NearCandidate> bases = {{"A@K", 0.0, 0.0}, {"B@K", 0.0, 0.1}, {"C@K", 0.0, 0.2}};
    auto at = [](double lon) { return GgaFix{0.0, lon}; };
    const struct {
        const char* what;
        double lon;
        std::string current;
        std::string expected;
    } cases[] = {
        {"first choice: nearest", 0.09, "", "B@K"},
        {"nearer by less than 5 km: stays", 0.055, "A@K", "A@K"},
        {"nearer by more than 5 km: moves", 0.08, "A@K", "B@K"},
        {"current offline: nearest", 0.01, "GONE@K", "A@K"},
        {"nothing within reach", 1.5, "", ""},
        {"out of reach of all but current: stays", 1.5, "C@K", "C@K"},
    };
    for (const auto& c : cases) {
        const NearChoice choice = ChooseNearBase(bases, at(c.lon), c.current, 50.0, 5.0);
        EXPECT_EQ(choice.m_strKey, c.expected) << c.what;
    }
    const NearChoice moved = ChooseNearBase(bases, at(0.08), "A@K", 50.0, 5.0);
    EXPECT_NEAR(moved.m_dKm, 2.224, 0.01);
    EXPECT_NEAR(moved.m_dCurrentKm, 8.896, 0.01);
    EXPECT_LT(ChooseNearBase(bases, at(0.0), "GONE@K", 50.0, 5.0).m_dCurrentKm, 0);
}

TEST(NearBase, PositionFromStrEntry) {
    auto p = StrPosition("STR;B1;Munich;RTCM 3.2;1005(10);2;GPS;Net;DEU;48.12;-11.52;1;0;rx;none;B;N;9600;");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->m_dLat, 48.12);
    EXPECT_DOUBLE_EQ(p->m_dLon, -11.52);
    // Longitudes east to 360 are taken as well.
    p = StrPosition("B1;;RTCM3;;;GNSS;Net;;10.0;350.0;0;0");
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->m_dLon, -10.0);
    for (const char* none : {"", "STR;B1;;RTCM3;;;GNSS;Net;;0.0;0.0;0;0", "STR;B1;;RTCM3;;;GNSS;Net;;north;11;0",
                             "STR;B1;;RTCM3;;;GNSS;Net;;95;11;0", "STR;B1;;RTCM3"})
        EXPECT_FALSE(StrPosition(none)) << none;
}

TEST(NearBase, SettingsFromCasterIni) {
    char dir[] = "/tmp/corvane-near-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string home = dir;
    NearSettings s = LoadNearSettings(home);
    EXPECT_EQ(s.m_strMount, "NEAR");
    EXPECT_EQ(s.m_dMaxKm, 50.0);
    EXPECT_EQ(s.m_dSwitchKm, 5.0);
    EXPECT_FALSE(s.m_bEarlyReply);
    std::ofstream(home + "/caster.ini") << "[NEAR]\r\nMOUNT=CLOSEST\r\nMAXKM=25.5\r\nSWITCHKM=0\r\nEARLYOK=1\r\n";
    s = LoadNearSettings(home);
    EXPECT_EQ(s.m_strMount, "CLOSEST");
    EXPECT_EQ(s.m_dMaxKm, 25.5);
    EXPECT_EQ(s.m_dSwitchKm, 0.0);
    EXPECT_TRUE(s.m_bEarlyReply);
    // Unusable values keep their defaults; an empty name turns the mountpoint off.
    std::ofstream(home + "/caster.ini", std::ios::trunc) << "[NEAR]\nMOUNT=\nMAXKM=-3\nSWITCHKM=far\n";
    s = LoadNearSettings(home);
    EXPECT_EQ(s.m_strMount, "");
    EXPECT_EQ(s.m_dMaxKm, 50.0);
    EXPECT_EQ(s.m_dSwitchKm, 5.0);
    std::ofstream(home + "/caster.ini", std::ios::trunc) << "[NEAR]\nMOUNT=A@B\n";
    EXPECT_EQ(LoadNearSettings(home).m_strMount, "NEAR");
    std::filesystem::remove_all(home);
}
