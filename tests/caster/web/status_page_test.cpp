// The status page over a model: query and visibility rules, client rows, statistics values,
// the hourly grid and its cells, escaping of outside text, and the link page.
#include "caster/web/WebPages.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "WebFixture.h"
#include "caster/geo/MapOffset.h"

using namespace webtest;

namespace {

// Checks StatusPage rendered over a PageModel built by the fixture. The model carries a fixed now,
// a UTC local-time function, a pointer to the account map, a source list, and callbacks that
// return statistics by identity, hourly history by mount, and whether a relay admits the relay
// account. Each test fills the fixture maps or the model first, then renders a path and reads
// rows, cells or links out of the HTML. The same file also covers CheckStatusLogin,
// DecodeQueryValue and RouteBrowserPath. Using UTC at 14:30 gives the hourly grid a known shape.
const int64_t kNow = UtcSeconds(2025, 3, 14, 14, 30, 0); // a Friday, 14:30 "local" (UTC)
// The start of the current hour. Hourly snapshots are dated at hour starts, so the 13:00 and 14:00
// snapshots are written relative to this value.
const int64_t kHourStart = UtcSeconds(2025, 3, 14, 14, 0, 0);

// The record is stored under its key. When no user is given, m_strKeyField is what a password must
// equal in full to see all of that account's sources.
AccountRecord Account(std::string user, std::string key, std::string keyField) {
    AccountRecord a;
    a.m_strUser = std::move(user);
    a.m_strKey = key;
    a.m_strKeyField = std::move(keyField);
    return a;
}

// Each source connected 600 seconds before now with 2048 bytes received. The server row therefore
// shows a connect time of 14:20:00 and 2048/1024 = "2.000" in its byte column.
PageSource Source(std::string key, bool relay = false) {
    PageSource s;
    s.m_strMountKey = std::move(key);
    s.m_bRelay = relay;
    s.m_strPeerIp = "127.0.0.5";
    s.m_tConnect = kNow - 600;
    s.m_nBytesReceived = 2048;
    s.m_nFormat = PAGE_FORMAT_RTCM3;
    return s;
}

PageStat Stat(std::string mount, StatValues v = {}) {
    return PageStat{std::move(mount), v};
}

class StatusPageTest : public ::testing::Test {
protected:
    // The callbacks capture this and read the fixture maps at render time. A map filled after
    // construction is therefore seen by the next Page call, and the model holds a pointer to
    // m_accounts, not a copy.
    StatusPageTest() {
        m_accounts["KEY00001"] = Account("alice", "KEY00001", "KEY00001-encoded-key-field");
        m_accounts["KEY00002"] = Account("bob", "KEY00002", "KEY00002-encoded-key-field");
        m_accounts["VOLTHERN"] = Account("VOLTHERN", "VOLTHERN", "VOLTHERN");
        m_model.m_tNow = kNow;
        m_model.m_fnLocalTime = UtcTime();
        m_model.m_pAccounts = &m_accounts;
        // An identity with no entry yields an empty list. A mount with no history yields a
        // value-initialised HourlyHistory.
        m_model.m_fnStatsOf = [this](const std::string& identity) {
            const auto it = m_stats.find(identity);
            return it == m_stats.end() ? std::vector<PageStat>{} : it->second;
        };
        m_model.m_fnHourlyOf = [this](const std::string& mount) {
            const auto it = m_hourly.find(mount);
            return it == m_hourly.end() ? HourlyHistory{} : it->second;
        };
        // Only the key is looked at. The relay admits unless its key has been placed in
        // m_closedRelays.
        m_model.m_fnRelayAdmits = [this](std::string_view key, std::string_view, std::string_view) {
            return !m_closedRelays.contains(std::string(key));
        };
    }

    std::string Page(std::string_view path) { return StatusPage(path, m_model); }

    std::map<std::string, AccountRecord> m_accounts;
    std::map<std::string, std::vector<PageStat>> m_stats;
    std::map<std::string, HourlyHistory> m_hourly;
    std::set<std::string> m_closedRelays;
    PageModel m_model;
};

// Each Server row begins with the peer address, after the prefix Between strips. Adding 9, the
// length of "</td><td>", skips past the address cell to the mountpoint name.
std::vector<std::string> ServerRowNames(const std::string& page) {
    std::vector<std::string> names;
    for (const std::string& row : Between(page, "<tr><td>Server</td><td>", "</td></tr>")) {
        const std::size_t name = row.find("</td><td>") + 9; // after the peer address
        names.push_back(row.substr(name, row.find("</td>", name) - name));
    }
    return names;
}

// Each path lacks a usable user or password. A blank password, an empty user, or no user without a
// mnt value all give the hint page. The last check shows the path and the parameter names are
// matched without regard to case.
TEST_F(StatusPageTest, MissingFilterOrPasswordGivesTheHintPage) {
    const std::string hint =
        "HTTP/1.0 200\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<!DOCTYPE html>\r\n"
        "<html>Please query like Ntrip.html?usr=xxx&pwd=xxx</html>";
    for (const char* path :
         {"Ntrip.html", "Ntrip.html?usr=alice", "Ntrip.html?usr=alice&pwd=  ", "Ntrip.html?usr=alice&pwd=",
          "Ntrip.html?x&pwd=KEY00001", "ntrip.HTML?usr=&pwd=KEY00001"})
        EXPECT_EQ(Page(path), hint) << path;
    EXPECT_NE(Page("NTRIP.html?USR=alice&PWD=KEY00001"), hint);
}

struct VisibilityCase {
    const char* path;
    std::vector<std::string> shown;
};

// Source keys have the form mount@accountkey, except for the relays and for "Open@", whose account
// part is empty.
TEST_F(StatusPageTest, VisibleSources) {
    m_model.m_arrSources = {Source("M1@KEY00001"),    Source("M2@KEY00001"),    Source("M3@KEY00002"),
                            Source("RELAY_R1", true), Source("RELAY_R2", true), Source("Open@")};
    const VisibilityCase cases[] = {
        // see-all: the user owns the account key
        {"Ntrip.html?usr=Alice&pwd=KEY00001", {"M1", "M2"}},
        // no see-all: the filter "all" names no mountpoint
        {"Ntrip.html?usr=bob&pwd=KEY00001", {}},
        // a named mountpoint, ignoring case, for whoever holds the account key
        {"Ntrip.html?x&pwd=KEY00001&mnt= m2 ", {"M2"}},
        {"Ntrip.html?usr=bob&pwd=KEY00001&mnt=M1", {"M1"}},
        // without a user, see-all needs the whole encoded key field as password
        {"Ntrip.html?x&pwd=KEY00001-encoded-key-field&mnt=all", {"M1", "M2"}},
        // ...also sent percent-encoded, far longer than the 32 bytes it decodes to
        {"Ntrip.html?x&pwd=%4B%45%59%30%30%30%30%31%2D%65%6E%63%6F%64%65%64%2D%6B%65%79%2D%66%69%65%6C%64&mnt=all",
         {"M1", "M2"}},
        // the relay account sees the first relay, all of them with see-all
        {"Ntrip.html?usr=VOLTHERN&pwd=VOLTHERN&mnt=none", {"RELAY_R1"}},
        {"Ntrip.html?usr=volthern&pwd=VOLTHERN", {"RELAY_R1", "RELAY_R2"}},
        // ...but only after its login check
        {"Ntrip.html?usr=VOLTHERN&pwd=anything", {}},
        // relay keys and keys with an empty account part are not reachable by the prefix rule
        {"Ntrip.html?x&pwd=RELAY_R1&mnt=RELAY_R1", {}},
        {"Ntrip.html?x&pwd=whatever&mnt=Open", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerRowNames(Page(c.path)), c.shown) << c.path;

    // With see-all the relay account lists only relays that admit it, so closing the first one
    // leaves the second.
    m_closedRelays.insert("RELAY_R1"); // its white/black lists do not admit the relay account
    EXPECT_EQ(ServerRowNames(Page("Ntrip.html?usr=VOLTHERN&pwd=VOLTHERN")),
              std::vector<std::string>{"RELAY_R2"});
    // With no admission callback, no relay is shown to the relay account.
    m_model.m_fnRelayAdmits = nullptr;
    EXPECT_TRUE(ServerRowNames(Page("Ntrip.html?usr=VOLTHERN&pwd=VOLTHERN")).empty());
}

// The server row below expects RTCM3 in its format column even though m_nFormat was set to OTHER
// here.
TEST_F(StatusPageTest, ServerAndClientRowsUnlessHidden) {
    PageSource s = Source("M1@KEY00001");
    s.m_nPositionKnown = PAGE_FORMAT_RTCM3;
    s.m_nFormat = PAGE_FORMAT_OTHER;
    s.m_dLat = 39.9;
    s.m_dLng = 116.4;
    s.m_dHeight = 50.25;
    // A client's byte and time cells are derived the same way as a server's: 1536 bytes gives
    // "1.500", and connecting 60 seconds before now gives 14:29:00.
    s.m_arrClients = {{"127.0.0.7", kNow - 60, 1536}, {"127.0.0.8", kNow - 30, 0}};
    m_model.m_arrSources = {s};

    const std::string shown = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_NE(shown.find("<BR>Server/Client Current Status<table"), std::string::npos);
    EXPECT_NE(shown.find("<tr><td>Server</td><td>127.0.0.5</td><td>M1</td><td>25-03-14 14:20:00(+0000)</td>"
                         "<td>2.000</td><td>RTCM3</td><td><a target='_blank' "
                         "href='https://www.openstreetmap.org/search?query=39.9000000,116.4000000'>"
                         "39.9000000/116.4000000/50.2500</a></td></tr>\r\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("<tr><td>Client</td><td>127.0.0.7</td><td>M1</td><td>25-03-14 14:29:00(+0000)</td>"
                         "<td>1.500</td><td></td></tr>\r\n"),
              std::string::npos);
    EXPECT_EQ(Count(shown, "<tr><td>Client</td>"), 2u);

    // Hiding client rows drops both client rows and renames the table heading, while the server
    // row stays.
    m_model.m_bHideClientRows = true;
    const std::string hidden = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_NE(hidden.find("<BR>Server Current Status<table"), std::string::npos);
    EXPECT_EQ(Count(hidden, "<tr><td>Server</td>"), 1u);
    EXPECT_EQ(Count(hidden, "<tr><td>Client</td>"), 0u);
}

// BuildRegion has to run before rendering so the offset region exists. With the map flagged for
// offset, a point inside the region gets shifted link coordinates while its label keeps the raw
// values. A point outside the region is linked unchanged.
TEST_F(StatusPageTest, MapLinkOfAGcjMapIsOffsetInsideTheAreaOnly) {
    BuildRegion();
    PageSource inside = Source("M1@KEY00001");
    inside.m_dLat = 39.9;
    inside.m_dLng = 116.4;
    PageSource outside = Source("M2@KEY00001");
    outside.m_dLat = 35.7;
    outside.m_dLng = 139.7;
    m_model.m_arrSources = {inside, outside};
    m_model.m_map = PageMapService{"https://map.example/q=", true};
    const std::string page = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_NE(page.find("href='https://map.example/q=39.9014035,116.4062428'>39.9000000/116.4000000/"),
              std::string::npos);
    EXPECT_NE(page.find("href='https://map.example/q=35.7000000,139.7000000'>"), std::string::npos);
}

// Holds one statistics row case: a description, the values, and the expected text of the
// weighted-hours column and the rate column.
struct StatRowCase {
    const char* what;
    StatValues values;
    const char* pas;
    const char* rate;
};

// In the first case 36000 online seconds are 10 hours and 72000 seconds since origin are 20 hours.
// Times weight 6 that gives "60/120", and 36000/72000 gives "50.00". Padding 5 is added to the
// first figure and shown in brackets. In the open case 3600 seconds online up to now against 7200
// since origin gives 1 and 2 hours, times the weight 2, so "2/4".
TEST_F(StatusPageTest, StatisticsRowsWithDerivedValues) {
    auto v = [](int64_t origin, int64_t begin, int64_t end, uint64_t total, int16_t prior, int64_t padding) {
        StatValues s;
        s.ORIGINTIME = origin;
        s.BEGIN = begin;
        s.END = end;
        s.TOTAL = total;
        s.PRIOR = prior;
        s.PADDING = padding;
        s.ERROR = 3;
        s.VALID = 4000;
        return s;
    };
    const StatRowCase cases[] = {
        {"ten hours of twenty, weight 6", v(kNow - 72000, kNow - 40000, kNow - 4000, 36000, 6, 0), "60/120",
         "50.00"},
        {"padding", v(kNow - 72000, kNow - 40000, kNow - 4000, 36000, 6, 5), "65(+5)/120", "50.00"},
        {"weight 0 counts as 2", v(kNow - 72000, kNow - 40000, kNow - 4000, 36000, 0, 0), "20/40", "50.00"},
        {"open period counts up to now", v(kNow - 7200, kNow - 3600, 0, 0, 2, 0), "2/4", "50.00"},
        {"reset and not online since", v(0, 0, 0, 0, 2, 0), "0/0", "0.00"},
    };
    for (const auto& c : cases) {
        m_stats["alice@KEY00001"] = {Stat("M1@KEY00001", c.values)};
        const std::string page = Page("Ntrip.html?usr=ALICE&pwd=KEY00001");
        const auto rows = Between(page, "<tr><td>M1</td><td>", "</td></tr>");
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_NE(
            rows[0].find(std::string("</td><td>") + c.pas + "</td><td>" + c.rate + "</td><td>3/4000</td>"),
            std::string::npos)
            << c.what << ": " << rows[0];
    }
}

// Statistics are fetched by user@key identity, so records stored under another user of the same
// key never appear. Records with DEL set are dropped, and each shown record gets its own hourly
// grid. A mnt filter, matched without regard to case, narrows the page to one record.
TEST_F(StatusPageTest, StatisticsOfOtherIdentitiesAndHiddenRecordsAreLeftOut) {
    StatValues hidden;
    hidden.DEL = 1;
    m_stats["alice@KEY00001"] = {Stat("M1@KEY00001"), Stat("M2@KEY00001", hidden), Stat("M3@KEY00001")};
    m_stats["bob@KEY00001"] = {Stat("B1@KEY00001")};
    const std::string all = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_EQ(Count(all, "<tr><td>M1</td>"), 1u);
    EXPECT_EQ(Count(all, "<tr><td>M2</td>"), 0u);
    EXPECT_EQ(Count(all, "<tr><td>M3</td>"), 1u);
    EXPECT_EQ(Count(all, "<tr><td>B1</td>"), 0u);
    EXPECT_EQ(Count(all, "Hourly online rate from"), 2u);
    const std::string one = Page("Ntrip.html?usr=alice&pwd=KEY00001&mnt=m3");
    EXPECT_EQ(Count(one, "<tr><td>M1</td>"), 0u);
    EXPECT_EQ(Count(one, "<tr><td>M3</td>"), 1u);
}

// Cells of the grid of the only shown record.
std::vector<std::string> GridCells(const std::string& page) {
    return Between(page, "<td><div class=", "</div></td>");
}

// The grid starts two days before today. At 14:30 it has 24 + 24 cells for 03/12 and 03/13 plus
// hours 00 to 14 of 03/14, which is 15 cells, for 63 in all. The last three table rows opened by
// "<tr><td>" are those grid rows.
TEST_F(StatusPageTest, GridAtFourteenHasSixtyThreeCellsInThreeRows) {
    m_stats["alice@KEY00001"] = {Stat("M1@KEY00001")};
    const std::string page = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_NE(page.find("<table><caption>M1 Hourly online rate from <span>03/12</span> to <span>03/14(+0000)"
                        "</span></caption>\r\n<tbody><tr><th></th><th>00</th>"),
              std::string::npos);
    const auto cells = GridCells(page);
    EXPECT_EQ(cells.size(), 63u);
    for (const auto& cell : cells)
        EXPECT_EQ(cell, "NONE>0"); // no history, never online
    const auto rows = Between(page, "<tr><td>", "</tr>");
    const auto gridRows = std::vector<std::string>(rows.end() - 3, rows.end());
    EXPECT_EQ(gridRows[0].substr(0, 10), "03/12</td>");
    EXPECT_EQ(gridRows[1].substr(0, 10), "03/13</td>");
    EXPECT_EQ(gridRows[2].substr(0, 10), "03/14</td>");
    EXPECT_EQ(Count(gridRows[0], "<td><div"), 24u);
    EXPECT_EQ(Count(gridRows[1], "<td><div"), 24u);
    EXPECT_EQ(Count(gridRows[2], "<td><div"), 15u);
    EXPECT_NE(page.find("</tr></tbody></table></html>"), std::string::npos);
}

// Builds a snapshot whose flush time is the hour it was taken, with the origin, period and total
// given. The shutdown argument is a running count of disconnections.
HourlyRecord Snap(int64_t flush, int64_t origin, int64_t begin, int64_t end, uint64_t total,
                  uint64_t shutdown = 0) {
    return HourlyRecord{origin, begin, end, flush, shutdown, 0, 0, total};
}

struct CellCase {
    const char* what;
    HourlyRecord p; // slot 1: the snapshot at 13:00
    HourlyRecord c; // slot 0: the snapshot at 14:00
    const char* cell;
};

// Index 61 is 48 + 13, the 13:00 cell. It is derived from the change between the 13:00 and 14:00
// snapshots. In the 57-minute case the total rises by 3420 s, and 3420/3600 is 95%, while the
// shutdown count rises by 5 - 2 = 3. In the "since 13:20" case 2400 s of an open period gives 66,
// truncated. A total that goes backwards, or one that grows by more than 3600 in an hour, shows
// NG.
TEST_F(StatusPageTest, HourlyCellOfTheLastFullHour) {
    const int64_t t = kHourStart, p = kHourStart - 3600;
    const CellCase cases[] = {
        {"online the whole hour", Snap(p, t - 7200, t - 7200, 0, 0), Snap(t, t - 7200, t - 7200, 0, 0),
         "FB>100"},
        {"first online at half past", Snap(p, 0, 0, 0, 0), Snap(t, t - 1800, t - 1800, 0, 0),
         "LB title='0 Offline'>50"},
        {"no data", Snap(p, 0, 0, 0, 0), Snap(t, 0, 0, 0, 0), "NONE>0"},
        {"57 minutes in closed periods, 3 disconnections", Snap(p, 1, 10, 20, 1000, 2),
         Snap(t, 1, 30, 40, 1000 + 3420, 5), "HB title='3 Offline'>95"},
        {"online again since 13:20", Snap(p, 1, t - 7200, t - 5400, 1800), Snap(t, 1, t - 2400, 0, 1800, 1),
         "LB title='1 Offline'>66"},
        {"open at 13:00, closed by 14:00", Snap(p, 1, t - 5400, 0, 0),
         Snap(t, 1, t - 5400, t - 1800, 3600, 1), "LB title='1 Offline'>50"},
        {"total went backwards", Snap(p, 1, 10, 20, 9000, 4), Snap(t, 1, 10, 20, 5000, 4),
         "NONE title='0 Offline'>NG"},
        {"more than an hour", Snap(p, 1, 10, 20, 0), Snap(t, 1, 10, 20, 7200), "NONE title='0 Offline'>NG"},
        {"first snapshot, closed within the hour", Snap(p, 0, 0, 0, 0),
         Snap(t, t - 1000, t - 2000, t - 200, 1800), "LB title='0 Offline'>50"},
    };
    for (const auto& c : cases) {
        HourlyHistory h{};
        h[1] = c.p;
        h[0] = c.c;
        m_hourly["M1@KEY00001"] = h;
        m_stats["alice@KEY00001"] = {Stat("M1@KEY00001")};
        const auto cells = GridCells(Page("Ntrip.html?usr=alice&pwd=KEY00001"));
        ASSERT_EQ(cells.size(), 63u) << c.what;
        EXPECT_EQ(cells[61], c.cell) << c.what;
    }
}

TEST_F(StatusPageTest, HourlyCellOfTheCurrentHourUsesTheRecordAtNow) {
    StatValues v;
    v.ORIGINTIME = kHourStart - 7200;
    v.BEGIN = kHourStart - 7200; // online since 12:00, still online at 14:30
    HourlyHistory h{};
    h[1] = Snap(kHourStart - 3600, v.ORIGINTIME, v.BEGIN, 0, 0);
    h[0] = Snap(kHourStart, v.ORIGINTIME, v.BEGIN, 0, 0);
    m_hourly["M1@KEY00001"] = h;
    m_stats["alice@KEY00001"] = {Stat("M1@KEY00001", v)};
    const auto cells = GridCells(Page("Ntrip.html?usr=alice&pwd=KEY00001"));
    ASSERT_EQ(cells.size(), 63u);
    EXPECT_EQ(cells[61], "FB>100");
    EXPECT_EQ(cells[62], "LB title='0 Offline'>50"); // 30 of 60 minutes so far
}

// The snapshot with a flush time after now is skipped, so the remaining slots shift by one: slot 1
// serves as 14:00 and slot 2 as 13:00, and the 13:00 cell still reads as fully online.
TEST_F(StatusPageTest, SnapshotsFromTheFutureAreSkipped) {
    HourlyHistory h{};
    h[0] = Snap(kNow + 3600, 1, 1, 2, 999999); // clock went back: newer than now
    h[2] = Snap(kHourStart - 3600, 0, 0, 0, 0);
    h[1] = Snap(kHourStart, kHourStart - 7200, kHourStart - 7200, 0, 0);
    m_hourly["M1@KEY00001"] = h;
    m_stats["alice@KEY00001"] = {Stat("M1@KEY00001")};
    auto cells = GridCells(Page("Ntrip.html?usr=alice&pwd=KEY00001"));
    ASSERT_EQ(cells.size(), 63u);
    EXPECT_EQ(cells[61], "FB>100");

    // Skipping ten future slots leaves 62 usable slots, fewer than the 63 cells, so no grid rows
    // are written. The header row through 23 is still written, and the table is still closed.
    for (int k = 0; k < 10; ++k) // 10 + 63 slots do not fit into 72: no rows, table still closed
        h[static_cast<std::size_t>(k)].FLUSHTIME = kNow + 1;
    m_hourly["M1@KEY00001"] = h;
    const std::string page = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_TRUE(GridCells(page).empty());
    EXPECT_NE(page.find("<th>23</th>\r\n</tbody></table></html>"), std::string::npos);
}

// Outside text includes the mount name, the user name, the peer address and a client address. None
// of these may reach the page as markup, and the escaped mount must also appear in the grid
// caption.
TEST_F(StatusPageTest, OutsideTextIsEscaped) {
    const std::string evil = "<script>x('\"')</script>&";
    const std::string escaped = "&lt;script&gt;x(&#39;&quot;&#39;)&lt;/script&gt;&amp;";
    m_accounts["KEY00003"] = Account("<U>", "KEY00003", "x");
    PageSource s = Source(evil + "@KEY00003");
    s.m_strPeerIp = "<b>";
    s.m_arrClients = {{"<i>", kNow, 0}};
    m_model.m_arrSources = {s};
    m_stats["<u>@KEY00003"] = {Stat(evil + "@KEY00003")};
    const std::string page = Page("Ntrip.html?usr=<u>&pwd=KEY00003");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find("<u>"), std::string::npos);
    EXPECT_EQ(Count(page, "<td>" + escaped + "</td>"), 3u); // server row, client row, statistics row
    EXPECT_NE(page.find("<caption>" + escaped + " Hourly"), std::string::npos);
}

// Forty records switch the reply to a page of links, one per mountpoint in record order. Each link
// carries the same usr and pwd, and the whole link page stays under kPageLinkThreshold.
TEST_F(StatusPageTest, ManyMountpointsGiveTheLinkPage) {
    std::vector<PageStat> list;
    for (int i = 0; i < 40; ++i)
        list.push_back(Stat("MOUNT" + std::to_string(i) + "@KEY00001"));
    m_stats["alice@KEY00001"] = list;
    const std::string page = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    const std::string head =
        "HTTP/1.0 200\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<!DOCTYPE html>\r\n"
        "<html>Content is too large for multi-mount,Please query like below"
        "(Ntrip.html?usr=xxx&pwd=xxx&mnt=xxx)\r\n";
    ASSERT_EQ(page.substr(0, head.size()), head);
    EXPECT_EQ(Count(page, "<BR><a href='Ntrip.html?usr=alice&pwd=KEY00001&mnt=MOUNT"), 40u);
    EXPECT_NE(page.find("<BR><a href='Ntrip.html?usr=alice&pwd=KEY00001&mnt=MOUNT39'>MOUNT39</a>\r\n</html>"),
              std::string::npos);
    EXPECT_LT(page.size(), kPageLinkThreshold);

    // Two records give the normal page again, with one grid per record.
    list.resize(2); // a short list stays a normal page
    m_stats["alice@KEY00001"] = list;
    const std::string small = Page("Ntrip.html?usr=alice&pwd=KEY00001");
    EXPECT_LT(small.size(), kPageLinkThreshold);
    EXPECT_EQ(Count(small, "Hourly online rate from"), 2u);
}

// The password is sent percent-encoded and decodes to the account key. In the links '%' and the
// quote are encoded but '+' is left as is, and DecodeQueryValue keeps a '+' as '+', so the value
// decodes back to the same key.
TEST_F(StatusPageTest, PasswordInLinksIsEncodedSoItDecodesBack) {
    m_accounts["a+b/c%d'"] = Account("carol", "a+b/c%d'", "x");
    std::vector<PageStat> list;
    for (int i = 0; i < 40; ++i)
        list.push_back(Stat("P" + std::to_string(i) + "@a+b/c%d'"));
    m_stats["carol@a+b/c%d'"] = list;
    const std::string page = Page("Ntrip.html?usr=carol&pwd=a%2Bb/c%25d%27");
    EXPECT_EQ(Count(page, "<BR><a href='Ntrip.html?usr=carol&pwd=a+b/c%25d%27&mnt=P"), 40u)
        << page.substr(0, 400);
    EXPECT_EQ(DecodeQueryValue("a+b/c%25d%27"), "a+b/c%d'");
}

// The text of an HTML attribute value as a browser reads it.
std::string HtmlUnescape(std::string text) {
    const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

// Regression: the mnt= value of a link was HTML-escaped but not URL-encoded, and the page never
// decoded usr and mnt, so a link to "a&b#c" asked for "a". Each link of the link page, followed
// as a browser follows it, is the page of its own mountpoint.
TEST_F(StatusPageTest, LinksOfTheLinkPageLeadToTheirMountpoint) {
    // The names hold '&', '#', '+', a literal "%41", a multi-byte UTF-8 sequence with a quote and
    // markup, and '/', '?' and '='. The 40 padding records push the reply over to the link page.
    const std::vector<std::string> names = {"a&b#c", "M+P", "x%41", "\xc3\xbc'<q>", "s/t?u=v"};
    m_accounts["KEY00004"] = Account("d.e-f_g", "KEY00004", "x");
    std::vector<PageStat> list;
    for (const std::string& name : names)
        list.push_back(Stat(name + "@KEY00004"));
    for (int i = 0; i < 40; ++i)
        list.push_back(Stat("PAD" + std::to_string(i) + "@KEY00004"));
    m_stats["d.e-f_g@KEY00004"] = list;
    const std::string page = Page("Ntrip.html?usr=d.e-f_g&pwd=KEY00004");
    const std::vector<std::string> links = Between(page, "<BR><a href='", "'>");
    ASSERT_EQ(links.size(), list.size()) << page.substr(0, 400);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string href = HtmlUnescape(links[i]);
        // Once HTML entities are undone, no '#' or '&' may follow the mnt value, since either
        // would cut the name short when the link is followed.
        EXPECT_EQ(href.find_first_of("#&", href.find("&mnt=") + 1), std::string::npos) << href;
        const std::string one = Page(href);
        EXPECT_EQ(Count(one, "<tr><td>" + HtmlEscape(names[i]) + "</td><td>"), 1u) << href << "\n" << one;
        EXPECT_EQ(Count(one, "Hourly online rate from"), 1u) << href;
    }
}

// The status page counts as a login for the back-off: which requests ask for one and which
// of them name a usable account.
TEST_F(StatusPageTest, LoginOfAStatusPageRequest) {
    // A login counts as asked once a password comes with a user or a mnt value. It is valid when
    // an enabled account's key is a prefix of the decoded password; with no user, the whole key
    // field also counts. The user is reported as sent after percent-decoding, with its case kept,
    // and a disabled account is never valid.
    m_accounts["KEY00005"] = Account("erin", "KEY00005", "x");
    m_accounts["KEY00005"].m_bDisabled = 1;
    struct Case {
        const char* path;
        bool asked, valid;
        const char* user;
    };
    const Case cases[] = {
        {"Ntrip.html?usr=alice", false, false, "alice"},
        {"Ntrip.html?usr=Alice&pwd=KEY00001", true, true, "Alice"},
        {"Ntrip.html?usr=alice&pwd=KEY00001-and-more&mnt=M1", true, true, "alice"},
        {"Ntrip.html?usr=alice&pwd=%4BEY00001", true, true, "alice"},
        {"Ntrip.html?usr=%61lice&pwd=KEY00001", true, true, "alice"},
        {"Ntrip.html?usr=alice&pwd=KEY00002", true, false, "alice"},
        {"Ntrip.html?usr=alice&pwd=GUESS", true, false, "alice"},
        {"Ntrip.html?usr=erin&pwd=KEY00005", true, false, "erin"}, // disabled
        {"Ntrip.html?x&pwd=KEY00001&mnt=M1", true, true, ""},
        {"Ntrip.html?x&pwd=KEY00001-encoded-key-field&mnt=all", true, true, ""},
        {"Ntrip.html?x&pwd=KEY0000&mnt=M1", true, false, ""},
    };
    for (const Case& c : cases) {
        const StatusLogin login = CheckStatusLogin(c.path, m_model);
        EXPECT_EQ(login.m_bAsked, c.asked) << c.path;
        EXPECT_EQ(login.m_bValid, c.valid) << c.path;
        EXPECT_EQ(login.m_strUser, c.user) << c.path;
    }
}

struct RouteCase {
    const char* path;
    WebRoute route;
};

// The status, verify and GetAll routes match their page name as a prefix, without regard to case,
// so trailing text still routes there. The logo name must end the path or be followed by '?'.
// Anything else, including the empty path, gets the login page.
TEST(WebRouteTest, BrowserPaths) {
    const RouteCase cases[] = {
        {"Ntrip.html?usr=a", WebRoute::STATUS},
        {"NTRIP.HTMLx", WebRoute::STATUS},
        {"verify.html?n=1", WebRoute::VERIFY},
        {"VERIFY.html", WebRoute::VERIFY},
        {"GetAll.html?t=1", WebRoute::GETALL},
        {"getall.HTML", WebRoute::GETALL},
        {"corvane-logo.svg", WebRoute::LOGO},
        {"corvane-logo.svg?v=2", WebRoute::LOGO},
        {"", WebRoute::LOGIN},
        {"Ntrip.htm", WebRoute::LOGIN},
        {"index.html", WebRoute::LOGIN},
        {"corvane-logo.svgx", WebRoute::LOGIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RouteBrowserPath(c.path), c.route) << c.path;
}

} // namespace
