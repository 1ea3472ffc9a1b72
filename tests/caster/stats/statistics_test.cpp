#include "caster/stats/Statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// 2025-03-14 09:00:00 UTC; tests run with TZ=UTC so that count-file names are predictable.
constexpr int64_t T0 = 1741942800;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string HourName(int64_t t) {
    std::tm tm{};
    time_t tt = static_cast<time_t>(t);
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%y%m%d_%H0000.txt", &tm);
    return buf;
}

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/corvane_stats_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_count = m_dir / "count";
        m_stats = MakeStats();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::unique_ptr<CStatistics> MakeStats() {
        auto stats = std::make_unique<CStatistics>(m_lock);
        stats->SetPaths(m_dir.string(), m_count.string());
        stats->SetClock([this] { return m_now; });
        return stats;
    }
    StatRecord* Begin(const std::string& user, const std::string& mount) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        return m_stats->BeginOnline(user, mount);
    }
    void End(StatRecord* r) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_stats->EndOnline(r);
    }
    // Replaces the statistics object as a restart of the program would, and loads.
    bool Restart(bool restarted) {
        m_stats = MakeStats();
        return m_stats->LoadStatistics(restarted);
    }

    std::shared_mutex m_lock;
    fs::path m_dir;
    fs::path m_count;
    int64_t m_now = T0;
    std::unique_ptr<CStatistics> m_stats;
};

TEST_F(StatisticsTest, OnlinePeriodCountsOnlyFromSixtySeconds) {
    struct Case {
        int64_t seconds;
        uint64_t total;
    } cases[] = {{59, 0}, {60, 60}, {3725, 3725}};
    for (const Case& c : cases) {
        std::string mount = "M" + std::to_string(c.seconds) + "@KEY12345";
        m_now = T0;
        StatRecord* r = Begin("user@KEY12345", mount);
        EXPECT_EQ(r->ORIGINTIME, T0);
        EXPECT_EQ(OnlineSeconds(*r, T0 + 30), 30u) << "the running period counts while online";
        m_now = T0 + c.seconds;
        End(r);
        EXPECT_EQ(r->SHUTDOWN, 1u) << c.seconds;
        EXPECT_EQ(r->TOTAL, c.total) << c.seconds;
        EXPECT_EQ(r->END, T0 + c.seconds);
        EXPECT_EQ(OnlineSeconds(*r, T0 + 100000), c.total) << "a closed period adds nothing";
    }
}

TEST_F(StatisticsTest, ReconnectReusesRecordAndCountsAnUnclosedPeriod) {
    StatRecord* r = Begin("user@K", "M@K");
    m_now = T0 + 120;
    // The same keys find the same record; the earlier period was never closed (crash).
    StatRecord* again = Begin("user@K", "M@K");
    ASSERT_EQ(again, r);
    EXPECT_EQ(r->TOTAL, 120u);
    EXPECT_EQ(r->BEGIN, T0 + 120);
    EXPECT_EQ(r->END, 0);
    EXPECT_EQ(r->ORIGINTIME, T0);
    m_now = T0 + 500;
    End(r);
    m_now = T0 + 900;
    Begin("user@K", "M@K");
    EXPECT_EQ(r->TOTAL, 120u + 380u);
    EXPECT_EQ(r->BEGIN, T0 + 900);
    EXPECT_EQ(r->SHUTDOWN, 1u);
    // Another mountpoint of the same user is appended in creation order.
    Begin("user@K", "A@K");
    std::shared_lock<std::shared_mutex> g(m_lock);
    const StatList& list = m_stats->Table().at("user@K");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().m_strMount, "M@K");
    EXPECT_EQ(list.back().m_strMount, "A@K");
}

TEST_F(StatisticsTest, FlushWritesExactLinesAndLoadsBack) {
    StatRecord* r = Begin("rover@K1", "MNT@K1");
    CStatistics::SetPrior(r, 6);
    CStatistics::UpdateFromStream(r, 31.5, 121.25, 12.5, 1000, 3);
    m_now = T0 + 7200;
    End(r);
    StatRecord* relay = Begin("VOLTHERN", "RELAY_X");
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        relay->PADDING = -4;
    }
    ASSERT_TRUE(m_stats->FlushStatistics(false, T0 + 7300));

    std::string expected =
        "#flushtime=1741950100\r\n"
        "VOLTHERN,RELAY_X,1741950000,1741950000,0,0,0,0,0,0.0000000,0.0000000,0.0000,0,0,-4\r\n"
        "rover@K1,MNT@K1,1741942800,1741942800,1741950000,7200,1,3,1000,31.5000000,"
        "121.2500000,12.5000,6,0,0\r\n";
    EXPECT_EQ(ReadFile(m_dir / "totalpas.txt"), expected);
    EXPECT_FALSE(fs::exists(m_dir / "totalpas.txt.tmp"));
    EXPECT_EQ(r->FLUSHTIME, T0 + 7300);
    // The keys in the lines are account keys: the file is private like the account files.
    EXPECT_EQ(fs::status(m_dir / "totalpas.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    m_now = T0 + 8000;
    ASSERT_TRUE(Restart(false));
    StatRecord* back = m_stats->Find("rover@K1", "MNT@K1");
    ASSERT_NE(back, nullptr);
    StatValues v = back->Snapshot();
    EXPECT_EQ(v.TOTAL, 7200u);
    EXPECT_EQ(v.VALID, 1000u);
    EXPECT_EQ(v.ERROR, 3u);
    EXPECT_DOUBLE_EQ(v.LAT, 31.5);
    EXPECT_EQ(v.PRIOR, 6);
    EXPECT_EQ(v.FLUSHTIME, T0 + 7300);
    // The relay source was still online at the flush: its period is closed at the flush time,
    // 100 s, and TOTAL is capped to the time since ORIGINTIME.
    StatRecord* relayBack = m_stats->Find("VOLTHERN", "RELAY_X");
    ASSERT_NE(relayBack, nullptr);
    EXPECT_EQ(relayBack->END, T0 + 7300);
    EXPECT_EQ(relayBack->TOTAL, 100u);
    EXPECT_EQ(relayBack->PADDING, -4);
}

TEST_F(StatisticsTest, KilledWhileOnlineIsClosedAtFlushTimeOrAtNowAfterRestartArgument) {
    // Online since T0 - 10 h, last flush at T0 (the kill came after it).
    WriteFile(m_dir / "totalpas.txt", "#flushtime=1741942800\r\n"
                                      "u@K,M@K,1741906800,1741906800,0,0,0,0,0,0,0,0,2,0,0\r\n");
    m_now = T0 + 1800;
    ASSERT_TRUE(Restart(false));
    StatRecord* r = m_stats->Find("u@K", "M@K");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->END, T0);
    EXPECT_EQ(r->TOTAL, 36000u);

    ASSERT_TRUE(Restart(true));
    r = m_stats->Find("u@K", "M@K");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->END, T0 + 1800);
    // The 37800 s up to now are cut to the time known at the flush.
    EXPECT_EQ(r->TOTAL, 36000u);
}

TEST_F(StatisticsTest, LoadClosesAndCapsPeriods) {
    struct Case {
        const char* name;
        const char* file;
        int64_t end;
        uint64_t total;
    } cases[] = {
        {"open period begun at the flush time counts 3600 s",
         "#flushtime=100000\nu@K,M@K,50000,100000,0,0,0,0,0,,,,,,\n", 103600, 3600},
        {"open period begun after the flush time counts 3600 s",
         "#FLUSHTIME=100000\nu@K,M@K,50000,100500,0,10\n", 104100, 3610},
        {"TOTAL cut to flush time minus ORIGINTIME",
         "#flushtime=100000\r\nu@K,M@K,95000,96000,97000,999999\r\n", 97000, 5000},
        {"no flush line: no cap", "u@K,M@K,95000,96000,97000,999999\n", 97000, 999999},
    };
    for (const Case& c : cases) {
        WriteFile(m_dir / "totalpas.txt", c.file);
        ASSERT_TRUE(Restart(false)) << c.name;
        StatRecord* r = m_stats->Find("u@K", "M@K");
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->END, c.end) << c.name;
        EXPECT_EQ(r->TOTAL, c.total) << c.name;
    }
}

TEST_F(StatisticsTest, DamagedLinesLoadOrAreSkipped) {
    std::string longLine(20000, 'x');
    WriteFile(m_dir / "totalpas.txt",
              "#comment\n"
              "\n"
              "USER@Key,MOUNT@Key,abc,-5,+7,-1,99999999999999999999999,,,1e999,nan,-2.5\n"
              "justone\n" +
                  longLine +
                  "\n"
                  ",noUser\n"
                  "@odd,M2,1,2,3,4,5,6,7,8,9,10,70000,x,12\n"
                  "TAIL@K,T@K");
    ASSERT_TRUE(Restart(false));
    std::shared_lock<std::shared_mutex> g(m_lock);
    const StatTable& t = m_stats->Table();
    ASSERT_EQ(t.size(), 3u);
    // The user part is lower-cased, the key keeps its case.
    StatRecord* r = m_stats->Find("user@Key", "MOUNT@Key");
    ASSERT_NE(r, nullptr);
    StatValues v = r->Snapshot();
    EXPECT_EQ(v.ORIGINTIME, 0);
    EXPECT_EQ(v.BEGIN, -5);
    EXPECT_EQ(v.END, 7);
    EXPECT_EQ(v.TOTAL, 0u) << "-1 wraps, then is cut to flush time 0 minus ORIGINTIME 0";
    EXPECT_EQ(v.SHUTDOWN, UINT64_MAX);
    EXPECT_EQ(v.LAT, 0.0);
    EXPECT_EQ(v.LNG, 0.0);
    EXPECT_EQ(v.HEIGHT, -2.5);
    EXPECT_EQ(v.PRIOR, 2);
    // "@" as first character: nothing is lower-cased; PRIOR is cut to 16 bits; "x" is DEL 0.
    StatRecord* odd = m_stats->Find("@odd", "M2");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->PRIOR, static_cast<int16_t>(70000));
    EXPECT_EQ(odd->DEL, 0);
    EXPECT_EQ(odd->PADDING, 12);
    EXPECT_NE(m_stats->Find("tail@K", "T@K"), nullptr);
}

TEST_F(StatisticsTest, HourlyGapIsFilledFromOlderFile) {
    // Only the file of four hours ago exists; its record was online at that flush.
    fs::create_directories(m_count);
    int64_t fourAgo = T0 - 4 * 3600;
    WriteFile(m_count / HourName(fourAgo), "#flushtime=" + std::to_string(fourAgo) +
                                               "\r\nu@K,M@K,1000,1741928000,0,500,2,1,9,0,0,0,2,0,0\r\n");
    WriteFile(m_dir / "totalpas.txt", "#flushtime=1\n");
    m_now = T0 + 10;
    ASSERT_TRUE(Restart(false));
    std::shared_lock<std::shared_mutex> g(m_lock);
    const HourlyHistory& h = m_stats->HourlyOf("M@K");
    EXPECT_EQ(h[4].BEGIN, 1741928000);
    EXPECT_EQ(h[4].FLUSHTIME, fourAgo);
    // Slot 4 was closed in place at its snapshot time before being copied.
    EXPECT_EQ(h[4].END, fourAgo);
    EXPECT_EQ(h[4].TOTAL, 500u + static_cast<uint64_t>(fourAgo - 1741928000));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(h[k].ORIGINTIME, 1000) << k;
        EXPECT_EQ(h[k].TOTAL, h[4].TOTAL) << k;
        EXPECT_EQ(h[k].FLUSHTIME, fourAgo + 3600 * (4 - k)) << k;
    }
    EXPECT_EQ(h[5].ORIGINTIME, 0);
    EXPECT_EQ(m_stats->HourlyOf("unknown")[0].ORIGINTIME, 0);
}

TEST_F(StatisticsTest, HourlyFlushNamesAndShiftsOnRequestFlushDoesNot) {
    StatRecord* r = Begin("u@K", "M@K");
    m_now = T0 + 20 * 60; // 09:20
    ASSERT_TRUE(m_stats->FlushStatistics(false, m_now));
    EXPECT_TRUE(fs::exists(m_count / "250314_092000.txt"));
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        EXPECT_TRUE(m_stats->Hourly().empty());
    }
    m_now = T0 + 3600 + 1; // 10:00:01
    ASSERT_TRUE(m_stats->FlushStatistics(true, m_now));
    EXPECT_TRUE(fs::exists(m_count / "250314_100000.txt"));
    EXPECT_EQ(ReadFile(m_count / "250314_100000.txt"), ReadFile(m_dir / "totalpas.txt"));
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        r->TOTAL = 77;
    }
    m_now = T0 + 7200 + 1;
    ASSERT_TRUE(m_stats->FlushStatistics(true, m_now));
    std::shared_lock<std::shared_mutex> g(m_lock);
    const HourlyHistory& h = m_stats->HourlyOf("M@K");
    EXPECT_EQ(h[0].TOTAL, 77u);
    EXPECT_EQ(h[0].FLUSHTIME, T0 + 7201);
    EXPECT_EQ(h[1].TOTAL, 0u);
    EXPECT_EQ(h[1].FLUSHTIME, T0 + 3601);
    EXPECT_EQ(h[2].FLUSHTIME, 0);
}

// The light flush between full flushes: totalpas.txt alone, with the open period of a source
// still online, so that a kill right after it loses only the time since; no count copy and no
// hourly shift.
TEST_F(StatisticsTest, LightFlushBoundsTheLossOfAKillAndWritesNoCountCopy) {
    StatRecord* online = Begin("u@K", "LONG@K");
    m_now = T0 + 600;
    StatRecord* shortLived = Begin("u@K", "NEW@K");
    m_now = T0 + 675;
    ASSERT_TRUE(m_stats->LightFlush(m_now));
    EXPECT_FALSE(fs::exists(m_count)) << "no copy in the count folder";
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        EXPECT_TRUE(m_stats->Hourly().empty());
        EXPECT_EQ(online->END, 0) << "the flush does not close the period";
        EXPECT_EQ(shortLived->END, 0);
    }
    EXPECT_NE(ReadFile(m_dir / "totalpas.txt").find("u@K,NEW@K,1741943400,1741943400,0,0,"),
              std::string::npos)
        << "a source online for 75 s has its record";

    // Killed 50 s after the light flush; the program starts again without an argument.
    m_now = T0 + 725;
    ASSERT_TRUE(Restart(false));
    StatRecord* r = m_stats->Find("u@K", "LONG@K");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->END, T0 + 675);
    EXPECT_EQ(r->TOTAL, 675u) << "online up to the light flush; the 50 s after it are the loss";
    r = m_stats->Find("u@K", "NEW@K");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->BEGIN, T0 + 600);
    EXPECT_EQ(r->END, T0 + 675);
    EXPECT_EQ(r->TOTAL, 75u);
}

TEST_F(StatisticsTest, InterruptedFlushLeavesALoadableFile) {
    Begin("u@K", "M@K");
    ASSERT_TRUE(m_stats->FlushStatistics(false, T0 + 100));
    // A later flush cut short before its rename: a partial temporary file beside the old one.
    WriteFile(m_dir / "totalpas.txt.tmp", "#flushtime=1741943000\r\nu@K,GARB");
    ASSERT_TRUE(Restart(false));
    EXPECT_NE(m_stats->Find("u@K", "M@K"), nullptr);
    EXPECT_EQ(m_stats->Find("u@K", "GARB"), nullptr);

    // An older build deleted the file before renaming: only the temporary file is left, its
    // last line cut by the crash.
    std::string whole = ReadFile(m_dir / "totalpas.txt");
    fs::remove(m_dir / "totalpas.txt");
    WriteFile(m_dir / "totalpas.txt.tmp", whole + "u@K,CUT@K,17419");
    ASSERT_TRUE(Restart(false));
    EXPECT_NE(m_stats->Find("u@K", "M@K"), nullptr);
    EXPECT_EQ(m_stats->Find("u@K", "CUT@K"), nullptr);

    fs::remove(m_dir / "totalpas.txt.tmp");
    EXPECT_FALSE(Restart(false));
}

TEST_F(StatisticsTest, FlushThatCannotCreateItsFileChangesNothing) {
    StatRecord* r = Begin("u@K", "M@K");
    m_stats->SetPaths((m_dir / "missing").string(), m_count.string());
    EXPECT_FALSE(m_stats->FlushStatistics(true, T0 + 5));
    EXPECT_EQ(r->FLUSHTIME, 0);
    std::shared_lock<std::shared_mutex> g(m_lock);
    EXPECT_TRUE(m_stats->Hourly().empty());
    EXPECT_FALSE(fs::exists(m_count));
}

TEST_F(StatisticsTest, CrashFlushTakesNoLock) {
    Begin("u@K", "M@K");
    // The crashing thread may hold the main lock; the crash path must not wait for it.
    std::unique_lock<std::shared_mutex> held(m_lock);
    EXPECT_TRUE(m_stats->FlushStatistics(false, T0 + 1, false));
    held.unlock();
    EXPECT_NE(ReadFile(m_dir / "totalpas.txt").find("u@K,M@K,"), std::string::npos);
}

TEST_F(StatisticsTest, KeysCannotBreakTheLineFormat) {
    Begin("u@K", "a,b\r\nx@K");
    ASSERT_TRUE(m_stats->FlushStatistics(false, T0));
    ASSERT_TRUE(Restart(false));
    EXPECT_NE(m_stats->Find("u@K", "a_b__x@K"), nullptr);
    std::shared_lock<std::shared_mutex> g(m_lock);
    EXPECT_EQ(m_stats->Table().at("u@K").size(), 1u);
}

TEST_F(StatisticsTest, DerivedValues) {
    StatRecord* r = Begin("u@K", "M@K");
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        r->BEGIN = T0;
        r->END = T0 + 1;
        r->TOTAL = 36000;
    }
    // PRIOR 0 is shown, and stored, as weight 2.
    EXPECT_EQ(PasText(*r, T0 + 72000), "20/40");
    EXPECT_EQ(r->PRIOR, 2);
    CStatistics::SetPrior(r, 6);
    EXPECT_EQ(PasCount(*r, T0 + 72000), 60u);
    EXPECT_EQ(IdealCount(*r, T0 + 72000), 120u);
    EXPECT_FLOAT_EQ(OnlineRate(*r, T0 + 72000), 50.0f);
    r->PADDING = 5;
    EXPECT_EQ(PasText(*r, T0 + 72000), "65(+5)/120");
    // Negative weights and a clock before ORIGINTIME give zeros, not wrapped numbers.
    CStatistics::SetPrior(r, -3);
    EXPECT_EQ(PasCount(*r, T0 + 72000), 0u);
    EXPECT_EQ(SpanSeconds(*r, T0 - 10), 0u);
    EXPECT_EQ(OnlineRate(*r, T0 - 10), 0.0f);
}

TEST_F(StatisticsTest, MaintenanceCommands) {
    StatRecord* a = Begin("u@K", "A@K");
    StatRecord* b = Begin("u@K", "B@K");
    CStatistics::UpdateFromStream(a, 1, 2, 3, 40, 5);
    CStatistics::SetPrior(a, 6);
    a->PADDING = 9;

    m_stats->ToggleDisplay("u@K", "");
    EXPECT_EQ(a->DEL, 1);
    EXPECT_EQ(b->DEL, 1);
    m_stats->ToggleDisplay("u@K", "b@k"); // mountpoint keys without regard to case
    EXPECT_EQ(a->DEL, 1);
    EXPECT_EQ(b->DEL, 0);
    m_stats->ToggleDisplay("U@K", ""); // user keys exactly
    EXPECT_EQ(a->DEL, 1);

    m_stats->ResetRecords("u@K", "A@K");
    StatValues v = a->Snapshot();
    EXPECT_EQ(v.ORIGINTIME, 0);
    EXPECT_EQ(v.BEGIN, 0);
    EXPECT_EQ(v.VALID, 0u);
    EXPECT_EQ(v.LAT, 0.0);
    EXPECT_EQ(v.PRIOR, 6);
    EXPECT_EQ(v.DEL, 1);
    EXPECT_EQ(v.PADDING, 9);
    EXPECT_NE(b->ORIGINTIME, 0);

    RecalValues rv;
    rv.TOTAL = "-1";
    rv.ORIGINTIME = "99999999999";
    rv.LAT = "12.25";
    rv.DEL = "0";
    rv.PRIOR = "65537";
    m_stats->Recalibrate("u@K", "a@K", rv);
    v = a->Snapshot();
    EXPECT_EQ(v.TOTAL, UINT64_MAX);     // 32-bit -1 widened
    EXPECT_EQ(v.ORIGINTIME, INT32_MAX); // 32-bit clamp
    EXPECT_EQ(v.LAT, 12.25);
    EXPECT_EQ(v.DEL, 0);
    EXPECT_EQ(v.PRIOR, 1);
    EXPECT_EQ(v.END, 0); // absent: unchanged

    m_stats->SetPadding("u@K", "B@K", " 12345678901x");
    EXPECT_EQ(b->PADDING, 12345678901);
    m_stats->SetPadding("nobody", "B@K", "3");
    EXPECT_EQ(b->PADDING, 12345678901);
}

} // namespace
