// The relay window's form checks, list rules and password handling, and the base map view's
// count-file markers and page calls.
#include "caster/gui/CRelayWindow.h"
#include "caster/gui/CViewMap.h"
#include "caster/gui/DialogText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

RelayForm Form(std::string relayMount, std::string lat = "", std::string frequency = "") {
    RelayForm f;
    f.m_strHost = "127.0.0.1";
    f.m_strPort = "2101";
    f.m_strUser = "u";
    f.m_strPassword = "secret";
    f.m_strMount = "M";
    f.m_strRelayMount = relayMount;
    f.m_strLat = lat;
    f.m_strFrequency = frequency;
    return f;
}

TEST(RelayForm, ChecksInTheirOrder) {
    struct Case {
        const char* what;
        RelayForm form;
        std::string message;
    };
    RelayForm tabPassword = Form("A");
    tabPassword.m_strPassword = "a\tb";
    RelayForm nulHost = Form("A");
    nulHost.m_strHost = std::string("h\0x", 3);
    const Case cases[] = {
        {"accepted", Form("A"), ""},
        {"no relay mountpoint", Form("", "31.0"), kMsgConfigRelayMount},
        {"GGA field without frequency", Form("A", "31.0"), kMsgSelectFrequency},
        {"GGA field with frequency", Form("A", "31.0", "5S"), ""},
        {"line feed in the relay mountpoint", Form("A\nB"), LineBreakMessage("Relay Mount Point")},
        {"tab in the password", tabPassword, LineBreakMessage("Password")},
        {"NUL in the host", nulHost, LineBreakMessage("NtripCaster Host")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckRelayForm(c.form), c.message) << c.what;
}

TEST(RelayLists, OkRefusesBothListsAndBuildsTheListForm) {
    std::string white = "x", black = "y";
    EXPECT_EQ(BuildRelayLists({"a@K"}, {"b@K"}, &white, &black), kMsgBothLists);
    EXPECT_EQ(white, "x") << "unchanged when refused";
    EXPECT_EQ(BuildRelayLists({"a@K", "b@L"}, {}, &white, &black), "");
    EXPECT_EQ(white, ",a@K,b@L,");
    EXPECT_EQ(black, "");
    EXPECT_EQ(BuildRelayLists({}, {}, &white, &black), "");
    EXPECT_EQ(white, "");
    EXPECT_NE(BuildRelayLists({"a,b@K"}, {}, &white, &black), "") << "a comma would split the entry";
    EXPECT_NE(BuildRelayLists({}, {"a@K\r"}, &white, &black), "");
    EXPECT_EQ(SplitRelayList(",a@K,,b@L,"), (std::vector<std::string>{"a@K", "b@L"}));
}

class RelayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-relaywindow-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_relay = std::make_unique<CRelayNtrip>(m_dir);
        m_window = std::make_unique<CRelayWindow>(*m_relay);
    }
    void TearDown() override {
        m_window.reset();
        m_relay.reset();
        fs::remove_all(m_dir);
    }
    std::string File() const {
        std::ifstream in(m_dir + "/relaymnt.dat", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir;
    std::unique_ptr<CRelayNtrip> m_relay;
    std::unique_ptr<CRelayWindow> m_window;
};

TEST_F(RelayWindowTest, PasswordNeverReachesTheListAndModifyKeepsItWhenLeftEmpty) {
    ASSERT_EQ(m_window->SetLists({"rov@KEY"}, {}), "");
    RelayForm f = Form("ABC");
    f.m_nAuth = 1;
    RelayReply r = m_window->Add(f);
    EXPECT_EQ(r.m_strMessage, "");
    EXPECT_EQ(r.m_strConfirm, kMsgStartNow);
    EXPECT_EQ(r.m_strCaption, "Confirm");
    EXPECT_EQ(r.m_strStartKey, "RELAY_ABC");
    EXPECT_EQ(m_window->Add(f).m_strMessage, kMsgRelayExists);

    std::vector<RelayRow> rows = m_window->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][RC_PASSWORD], "");
    EXPECT_EQ(rows[0][RC_AUTH], "B/W List");
    EXPECT_EQ(rows[0][RC_WHITELIST], ",rov@KEY,");
    EXPECT_NE(File().find("\tsecret\t"), std::string::npos);

    // Modify without a chosen row, then with one and an empty password.
    EXPECT_EQ(m_window->Modify(Form("ABC")).m_strMessage, kMsgRelaySelectItem);
    std::optional<RelayForm> chosen = m_window->Choose("RELAY_ABC");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->m_strPassword, "");
    EXPECT_EQ(chosen->m_strRelayMount, "ABC");
    EXPECT_EQ(chosen->m_nAuth, 1);
    chosen->m_strRelayMount = "XYZ";
    r = m_window->Modify(*chosen);
    EXPECT_EQ(r.m_strMessage, "");
    EXPECT_EQ(r.m_strStartKey, "RELAY_XYZ");
    RelayDefinition d;
    ASSERT_TRUE(m_relay->Table().Find("RELAY_XYZ", &d));
    EXPECT_EQ(d.m_strPassword, "secret");
    EXPECT_EQ(d.m_strWhiteList, ",rov@KEY,") << "the lists remembered from the chosen row";

    // Refresh forgets the chosen row: Modify and Delete ask for one again.
    m_window->Choose("RELAY_XYZ");
    m_window->Refresh();
    EXPECT_EQ(m_window->Modify(Form("XYZ")).m_strMessage, kMsgRelaySelectItem);
    EXPECT_EQ(m_window->Delete(false).m_strMessage, kMsgRelaySelectItem);
    m_window->Choose("RELAY_XYZ");
    r = m_window->Delete(false);
    EXPECT_EQ(r.m_strConfirm, kMsgSureDelete);
    EXPECT_EQ(r.m_strCaption, "Warning");
    EXPECT_EQ(m_relay->Table().Size(), 1u) << "nothing deleted before the answer";
    EXPECT_EQ(m_window->Delete(true).m_strMessage, "");
    EXPECT_EQ(m_relay->Table().Size(), 0u);
    EXPECT_EQ(File(), "");
}

TEST_F(RelayWindowTest, StartStopNeedARowAndStatusFollowsTheTable) {
    EXPECT_EQ(m_window->Start(std::nullopt), kMsgSelectMount);
    EXPECT_EQ(m_window->Stop(std::string()), kMsgSelectMount);
    ASSERT_EQ(m_window->Add(Form("A")).m_strMessage, "");
    m_relay->Table().Update("RELAY_A",
                            [](RelayDefinition& d) { d.m_strStatus = "retry(Mount Point is offline)"; });
    m_window->OnStatus("RELAY_A");
    m_window->OnStatus("RELAY_NONE"); // no row: nothing changes
    EXPECT_EQ(m_window->Rows()[0][RC_STATUS], "retry(Mount Point is offline)");
}

// Regression: relay names with blanks, "@", ";", markup or control bytes and ports such as -5 or
// 2147483647 were accepted and saved. Each is refused with its message by Add and by Modify, and
// nothing reaches relaymnt.dat.
TEST_F(RelayWindowTest, BadRelayNamesAndPortsAreRefusedAndNothingIsSaved) {
    struct Case {
        std::string relayMount;
        std::string port;
        const char* message;
    };
    const Case cases[] = {
        {"A B", "2101", kMsgBadRelayMount},
        {"a@ALICEKEY", "2101", kMsgBadRelayMount},
        {"A;B", "2101", kMsgBadRelayMount},
        {"<b>x</b>", "2101", kMsgBadRelayMount},
        {"A&B", "2101", kMsgBadRelayMount},
        {"esc\x1b[31m", "2101", kMsgBadRelayMount},
        {"bel\x07", "2101", kMsgBadRelayMount},
        {"del\x7f", "2101", kMsgBadRelayMount},
        {"nbsp\xc2\xa0", "2101", kMsgBadRelayMount}, // the mountpoint rule's invisible characters
        {std::string(95, 'N'), "2101", kMsgBadRelayMount}, // with "RELAY_" beyond 100 bytes
        {"A", "-5", kMsgBadRelayPort},
        {"A", "0", kMsgBadRelayPort},
        {"A", "65536", kMsgBadRelayPort},
        {"A", "2147483647", kMsgBadRelayPort},
        {"A", "", kMsgBadRelayPort},
        {"A", "21x", kMsgBadRelayPort},
    };
    for (const Case& c : cases) {
        RelayForm f = Form(c.relayMount);
        f.m_strPort = c.port;
        EXPECT_EQ(m_window->Add(f).m_strMessage, c.message) << c.relayMount << " port " << c.port;
    }
    EXPECT_TRUE(m_relay->Table().Snapshot().empty());
    EXPECT_EQ(File(), "");

    // What stays accepted: the longest name, UTF-8 letters, the ports' bounds.
    for (const auto& [name, port] : {std::pair<std::string, std::string>{std::string(94, 'N'), "1"},
                                     {"Caf\xc3\xa9_01", "65535"}})
        EXPECT_EQ(CheckRelayForm([&] {
                      RelayForm f = Form(name);
                      f.m_strPort = port;
                      return f;
                  }()),
                  "")
            << name;

    // Modify checks the same before it looks at the table.
    ASSERT_EQ(m_window->Add(Form("GOOD")).m_strMessage, "");
    const std::string saved = File();
    ASSERT_TRUE(m_window->Choose("RELAY_GOOD"));
    for (const Case& c : cases) {
        RelayForm f = Form(c.relayMount);
        f.m_strPort = c.port;
        EXPECT_EQ(m_window->Modify(f).m_strMessage, c.message) << c.relayMount << " port " << c.port;
    }
    EXPECT_EQ(File(), saved);
}

TEST(ViewMap, CountFileMarkersInKeyOrderWithTheMapConversion) {
    const std::string text =
        "#flushtime=1\r\n"
        "\r\n"
        "a-station-name-that-is-forty-chars-long!,MPA@K,0,0,0,1,0,0,5,39.90,116.40,1,0,0,0\r\n"
        "old,MPB@K,0,0,0,1,0,0,5,35.0,139.0,1,0,0,0\r\n"
        "tokyo,MPB@K,0,0,0,1,0,0,5,35.70,139.70,1,0,0,0\r\n"
        "nothing-valid,MPC@K,0,0,0,1,0,0,0,30,120,1,0,0,0\r\n"
        "no-position,MPD@K,0,0,0,1,0,0,5,0,0,1,0,0,0\r\n"
        "short,MPE@K\r\n";
    const MarkerTable table = CViewMap::ParseCountFile(text);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("MPA@K").m_strName, "a-station-name-that-is-forty-ch");
    EXPECT_EQ(table.at("MPB@K").m_strName, "tokyo");

    const std::vector<MapPageCall> calls = CViewMap::Draw(table, true, MapDatum::Bd09);
    std::vector<std::string> names;
    for (const MapPageCall& c : calls)
        names.push_back(c.m_strFunction);
    EXPECT_EQ(names, (std::vector<std::string>{"clearMarkPos", "initialize", "markSelectPoint", "markCircle",
                                               "markSelectPoint", "markCircle", "finishMarkPos"}));
    // Inside the offset area: BD-09, different from the input; outside: unchanged.
    EXPECT_NE(calls[2].m_arrArgs[0], "116.400000000000");
    EXPECT_NEAR(std::stod(calls[2].m_arrArgs[0]), 116.4127, 0.001);
    EXPECT_NEAR(std::stod(calls[2].m_arrArgs[1]), 39.9077, 0.001);
    EXPECT_EQ(calls[4].m_arrArgs, (std::vector<std::string>{"139.700000000000", "35.700000000000", "tokyo"}));
    EXPECT_EQ(calls[5].m_arrArgs, (std::vector<std::string>{"139.700000000000", "35.700000000000", "15000"}));

    // A WGS-84 page gets every position as it is.
    const std::vector<MapPageCall> wgs = CViewMap::Draw(table, true, MapDatum::Wgs84);
    ASSERT_EQ(wgs.size(), calls.size());
    EXPECT_EQ(wgs[2].m_arrArgs, (std::vector<std::string>{"116.400000000000", "39.900000000000",
                                                          "a-station-name-that-is-forty-ch"}));
    EXPECT_EQ(wgs[3].m_arrArgs, (std::vector<std::string>{"116.400000000000", "39.900000000000", "15000"}));
    EXPECT_EQ(wgs[4].m_arrArgs, calls[4].m_arrArgs);

    CViewMap view;
    view.CountFile(text);
    const MapDrawing circles = view.ShowCircle();
    EXPECT_EQ(circles.m_arrBd09, calls) << "Show Circle draws the count file's stations";
    EXPECT_EQ(circles.m_arrWgs84, wgs);
}

TEST(DialogText, FirstCharactersCountsAMultibyteCharacterAsOne) {
    EXPECT_EQ(FirstCharacters("abcdef", 3), "abc");
    EXPECT_EQ(FirstCharacters("\xe5\x8c\x97\xe4\xba\xac-x", 2), "\xe5\x8c\x97\xe4\xba\xac");
    EXPECT_EQ(FirstCharacters("a\xe5\x8c", 5), "a\xe5\x8c") << "a broken sequence is kept byte by byte";
}

} // namespace
