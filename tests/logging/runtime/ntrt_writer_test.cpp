// The diagnostic writer in file mode: daily system file, prefix, day change, missing-file reports.
#include "logging/runtime/ntrt_testing.h"
#include "ntrt_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Time the clock hook returns; each test sets it before logging, so the day file name and time
// prefix are fixed.
timespec g_now;
// Every event the writer reports through the event hook, as type and text; the tests check how
// many arrive.
std::vector<std::pair<ntrt::EventType, std::string>> g_events;

class WriterTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // The writer formats in local time, so UTC makes file names and prefixes follow the UTC
        // dates given below.
        setenv("TZ", "UTC", 1);
        tzset();
        g_events.clear();
        ntrt::testing::reset_writer();
        ntrt::testing::set_clock_hook([] { return g_now; });
        ntrt::testing::set_event_hook([](ntrt::EventType type, const char* source, const char* text) {
            EXPECT_STREQ(source, "Corvane/LOGD");
            g_events.emplace_back(type, text);
        });
    }
    void TearDown() override {
        ntrt::testing::reset_writer();
        ntrt::testing::set_clock_hook(nullptr);
        ntrt::testing::set_event_hook(nullptr);
        TempHome::TearDown();
    }
    void make_log_dir() { std::filesystem::create_directories(real("var/log/system")); }
};

// 2026-12-12 23:59:59.123 UTC and 2026-12-13 00:00:00.005 UTC
constexpr timespec kBeforeMidnight{1797119999, 123000000};
constexpr timespec kAfterMidnight{1797120000, 5000000};

TEST_F(WriterTest, LinesGoToTheDailyFileWithPrefixAndCrLf) {
    make_log_dir();
    g_now = kBeforeMidnight;
    // Set so that %m in the format expands to "errno=11"; the check after the calls shows that
    // logging leaves errno unchanged.
    errno = 11;
    ntrt::syslog(6, "drel: disconnect %d by %mt", 412);
    ntrt::syslog(3, "second %s", "line");
    EXPECT_EQ(errno, 11) << "errno is preserved";
    const std::string first_day =
        "23:59:59.123 drel: disconnect 412 by errno=11t\r\n23:59:59.123 second line\r\n";
    EXPECT_EQ(read_file("var/log/system/20261212.log"), first_day);

    g_now = kAfterMidnight;
    ntrt::syslog(6, "%s", std::string(5000, 'L').c_str());
    std::string next = read_file("var/log/system/20261213.log");
    // The 5000 characters are cut to 4064, after the 13-character prefix "00:00:00.005 ", and the
    // line still ends with CR LF.
    EXPECT_EQ(next, "00:00:00.005 " + std::string(4064, 'L') + "\r\n") << "cut at 4064 characters";
    EXPECT_EQ(read_file("var/log/system/20261212.log"), first_day) << "the old day's file is left alone";
    EXPECT_TRUE(g_events.empty());
}

TEST_F(WriterTest, PercentPercentMStaysLiteral) {
    make_log_dir();
    g_now = kBeforeMidnight;
    errno = 5;
    // "%%m" gives a literal "%m", so errno 5 never appears in the line.
    ntrt::syslog(6, "rate 100%%m %d", 7);
    EXPECT_EQ(read_file("var/log/system/20261212.log"), "23:59:59.123 rate 100%m 7\r\n");
}

TEST_F(WriterTest, MissingDirectoryIsReportedOncePerDayAndLinesAreDropped) {
    g_now = kBeforeMidnight;
    ntrt::syslog(6, "one");
    ntrt::syslog(6, "two");
    // Two failed lines on one day give a single warning.
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, ntrt::EventType::Warning);
    EXPECT_EQ(g_events[0].second, "CreateFile fail in CreateLogFile(), err=2");
    make_log_dir();
    // The directory exists now, yet the writer makes no new attempt until the day changes.
    ntrt::syslog(6, "three");
    EXPECT_FALSE(std::filesystem::exists(real("var/log/system/20261212.log")))
        << "no new attempt on the day of the failure";

    g_now = kAfterMidnight;
    // The day change brings a new attempt, which succeeds and reports no second event.
    ntrt::syslog(6, "four");
    EXPECT_EQ(read_file("var/log/system/20261213.log"), "00:00:00.005 four\r\n");
    EXPECT_EQ(g_events.size(), 1u);
}

} // namespace
