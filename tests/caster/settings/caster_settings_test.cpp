/*
 * Tests that LoadSettings reads caster.ini from a home directory into CasterSettings, and that
 * some sections edit the statistics records kept by CStatistics. Each test gets a fresh temporary
 * directory, a pinned statistics clock and two online records for user u@K, on mounts A@K and B@K.
 * A test writes ini text, loads it, then checks fields on m_settings or on those two records. The
 * cases expect section and key names, and user and mount values, to match without regard to case,
 * surrounding spaces or quotes.
 */
#include "caster/settings/CasterSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "caster/stats/Statistics.h"

namespace fs = std::filesystem;

namespace {

class CasterSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane_settings_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl holds the real path afterwards; a failed
        // ASSERT ends SetUp before any record exists.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_home = tmpl;
        m_stats.SetPaths(m_home.string(), (m_home / "count").string());
        m_stats.SetClock([] { return int64_t{1741942800}; });
        // Both BeginOnline calls run with m_lock held exclusively, and the guard is released when
        // SetUp returns.
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_a = m_stats.BeginOnline("u@K", "A@K");
        m_b = m_stats.BeginOnline("u@K", "B@K");
    }
    void TearDown() override { fs::remove_all(m_home); }

    void Load(const std::string& ini) {
        // The stream is a temporary, so it is flushed and closed before LoadSettings reads the
        // file. Binary mode keeps "\r\n" bytes as written, and trunc drops the previous test's
        // text.
        std::ofstream(m_home / "caster.ini", std::ios::binary | std::ios::trunc) << ini;
        LoadSettings(m_home.string(), m_settings, m_stats);
    }

    fs::path m_home;
    std::shared_mutex m_lock;
    // m_stats takes m_lock by reference, so m_lock must stay declared above it: members are built
    // in declaration order.
    CStatistics m_stats{m_lock};
    CasterSettings m_settings;
    StatRecord* m_a = nullptr;
    StatRecord* m_b = nullptr;
};

TEST_F(CasterSettingsTest, NoFileGivesDefaultsAndChangesNoStatistics) {
    // A non-default value is set first, to show that a load with no file resets it to 10 instead
    // of keeping it.
    m_settings.m_nApiTimeout = 99;
    LoadSettings(m_home.string(), m_settings, m_stats);
    EXPECT_EQ(m_settings.m_nHiTargetWeight, 6);
    EXPECT_EQ(m_settings.m_nApiTimeout, 10);
    EXPECT_EQ(m_settings.m_bHideClientRows, 0);
    EXPECT_EQ(m_settings.ApiSecret(), DEFAULT_API_SECRET);
    EXPECT_EQ(std::string(DEFAULT_API_SECRET).size(), 30u);
    EXPECT_EQ(m_a->DEL, 0);
    EXPECT_EQ(m_a->PADDING, 0);
}

TEST_F(CasterSettingsTest, PlainSettings) {
    struct Case {
        std::string ini;
        int weight;
        int timeout;
        int hide;
        std::string secret;
        // Cases that leave this out expect 60.
        int lightFlush = 60;
    } cases[] = {
        {"[API]\ntimeout=\n", 6, 0, 0, DEFAULT_API_SECRET},
        {"[api]\r\nTIMEOUT= "
         "-7abc\r\nSecretKey=abc\r\n[disable]\r\ndispclient=1\r\n[PASPRIVATE]\r\nHITARGET=x\r\n",
         0, -7, 1, "abc"},
        {"[API]\nsecretkey=" + std::string(80, 's') + "\n", 6, 10, 0, std::string(63, 's')},
        {"[API]\nsecretkey=\n[PASPRIVATE]\nHITARGET=9\n", 9, 10, 0, "", 60},
        // The light flush interval: 1 to 3600 s; anything else is the default.
        {"[statistics]\nlightflush=2\n", 6, 10, 0, DEFAULT_API_SECRET, 2},
        {"[STATISTICS]\nLIGHTFLUSH=3600\n", 6, 10, 0, DEFAULT_API_SECRET, 3600},
        {"[STATISTICS]\nLIGHTFLUSH=0\n", 6, 10, 0, DEFAULT_API_SECRET, 60},
        {"[STATISTICS]\nLIGHTFLUSH=-5\n", 6, 10, 0, DEFAULT_API_SECRET, 60},
        {"[STATISTICS]\nLIGHTFLUSH=3601\n", 6, 10, 0, DEFAULT_API_SECRET, 60},
    };
    // m_settings is reused across cases, so each expectation also shows that a load resets earlier
    // values. The cases show that "-7abc" reads as -7, "x" as 0, an 80-character key cut to 63,
    // and an empty key staying empty rather than falling back to the default.
    for (const Case& c : cases) {
        Load(c.ini);
        EXPECT_EQ(m_settings.m_nHiTargetWeight, c.weight) << c.ini;
        EXPECT_EQ(m_settings.m_nApiTimeout, c.timeout) << c.ini;
        EXPECT_EQ(m_settings.m_bHideClientRows, c.hide) << c.ini;
        EXPECT_EQ(m_settings.ApiSecret(), c.secret) << c.ini;
        EXPECT_EQ(m_settings.m_nLightFlushSeconds, c.lightFlush) << c.ini;
    }
}

TEST_F(CasterSettingsTest, EngineBackendIsReadInAnyCaseAndAnUnknownOneIsFlagged) {
    const std::pair<std::string, int> cases[] = {
        {"", CasterSettings::BACKEND_AUTO},
        {"[ENGINE]\nBACKEND=epoll\n", CasterSettings::BACKEND_EPOLL},
        {"[engine]\nbackend= IOURING \n", CasterSettings::BACKEND_IOURING},
        {"[ENGINE]\nBACKEND=Auto\n", CasterSettings::BACKEND_AUTO},
        {"[ENGINE]\nBACKEND=kqueue\n", CasterSettings::BACKEND_BAD},
    };
    // Missing gives AUTO, names are trimmed and case-free, and kqueue is unknown and gives
    // BACKEND_BAD.
    for (const auto& [ini, backend] : cases) {
        Load(ini);
        EXPECT_EQ(m_settings.m_nEngineBackend, backend) << ini;
    }
}

// Each load toggles DEL on every record of the user, so loading the same text twice restores 0;
// TOKENMOUNT narrows the toggle to B@K only.
TEST_F(CasterSettingsTest, TriggerDisplayFlipsAtEveryLoad) {
    const char* ini = "[TRIGGERDISPLAY]\nTOKENKEY=u@K\n";
    Load(ini);
    EXPECT_EQ(m_a->DEL, 1);
    EXPECT_EQ(m_b->DEL, 1);
    Load(ini);
    EXPECT_EQ(m_a->DEL, 0);
    EXPECT_EQ(m_b->DEL, 0);
    Load("[TRIGGERDISPLAY]\nTOKENKEY=u@K\nTOKENMOUNT=b@k\n");
    EXPECT_EQ(m_a->DEL, 0);
    EXPECT_EQ(m_b->DEL, 1);
}

// Without TOKENMOUNT, nothing is applied; the empty END value reads as 0.
TEST_F(CasterSettingsTest, RecalNeedsBothTokens) {
    Load("[RECAL]\nTOKENKEY=u@K\nTOTAL=500\nPRIOR=4\n");
    EXPECT_EQ(m_a->TOTAL, 0u);
    EXPECT_EQ(m_b->TOTAL, 0u);
    EXPECT_EQ(m_a->PRIOR, 0);
    Load("[RECAL]\nTOKENKEY=u@K\nTOKENMOUNT=A@K\nTOTAL=500\nPRIOR=4\nEND=\n");
    EXPECT_EQ(m_a->TOTAL, 500u);
    EXPECT_EQ(m_a->PRIOR, 4);
    EXPECT_EQ(m_a->END, 0);
    EXPECT_EQ(m_b->TOTAL, 0u);
}

// ORIGINTIME starts non-zero from the pinned clock. RESET zeroes it only on the matched mount, and
// without a mount on every record of the user.
TEST_F(CasterSettingsTest, ResetSelectsByUserAndMount) {
    Load("[RESET]\nTOKENKEY=u@K\nTOKENMOUNT=B@K\n");
    EXPECT_NE(m_a->ORIGINTIME, 0);
    EXPECT_EQ(m_b->ORIGINTIME, 0);
    Load("[RESET]\nTOKENKEY=u@K\n");
    EXPECT_EQ(m_a->ORIGINTIME, 0);
}

// Entry 1 lacks TOKENMOUNT, so only entry 0 is applied; NUMS=-1 applies nothing, so B@K keeps 4.
TEST_F(CasterSettingsTest, SetAppliesOnlyCompleteEntries) {
    Load("[SET]\nNUMS=2\nPADDING0=15\nTOKENKEY0=  u@K \nTOKENMOUNT0=\" a@k \"\nPADDING1=3\nTOKENKEY1=u@K\n");
    EXPECT_EQ(m_a->PADDING, 15);
    EXPECT_EQ(m_b->PADDING, 0);
    // A huge count finishes at once and still applies the complete entries.
    Load("[SET]\nNUMS=2147483647\nPADDING1=4\nTOKENKEY1=u@K\nTOKENMOUNT1=B@K\n");
    EXPECT_EQ(m_b->PADDING, 4);
    Load("[SET]\nNUMS=-1\nPADDING0=7\nTOKENKEY0=u@K\nTOKENMOUNT0=B@K\n");
    EXPECT_EQ(m_b->PADDING, 4);
}

} // namespace

// The ranges shown are LINGER from 0, TABLEREFRESH from 1 and TIMEOUT up to 300; ORIGINS is
// trimmed of its outer spaces.
TEST_F(CasterSettingsTest, EdgeSettings) {
    Load("");
    EXPECT_TRUE(m_settings.Edge().strOrigins.empty());
    EXPECT_EQ(m_settings.m_nEdgeLinger, 60);
    EXPECT_EQ(m_settings.m_nEdgeTableRefresh, 60);
    EXPECT_EQ(m_settings.m_nEdgeTimeout, 5);

    Load("[EDGE]\r\nORIGINS= 10.0.0.1:2101,tls://o2:2102 \r\nUSER=edge\r\nKEY=k3y\r\nLINGER=0\r\n"
         "TABLEREFRESH=2\r\nTIMEOUT=300\r\nTLSCA=ca.pem\r\n");
    EdgeSettingsText e = m_settings.Edge();
    EXPECT_EQ(e.strOrigins, "10.0.0.1:2101,tls://o2:2102");
    EXPECT_EQ(e.strUser, "edge");
    EXPECT_EQ(e.strKey, "k3y");
    EXPECT_EQ(e.strTlsCa, "ca.pem");
    EXPECT_EQ(m_settings.m_nEdgeLinger, 0);
    EXPECT_EQ(m_settings.m_nEdgeTableRefresh, 2);
    EXPECT_EQ(m_settings.m_nEdgeTimeout, 300);

    // Out of range: the defaults.
    Load("[EDGE]\nLINGER=-1\nTABLEREFRESH=0\nTIMEOUT=301\n");
    EXPECT_EQ(m_settings.m_nEdgeLinger, 60);
    EXPECT_EQ(m_settings.m_nEdgeTableRefresh, 60);
    EXPECT_EQ(m_settings.m_nEdgeTimeout, 5);
}
