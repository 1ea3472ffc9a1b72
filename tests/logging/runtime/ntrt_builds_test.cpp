// What the three builds of the runtime differ in; compiled once per build.
#include "logging/runtime/ntrt_testing.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

#if defined(NTRT_BUILD_LIB)
// The expected event source depends on the build macro, and any build that defines neither macro
// expects the third one.
constexpr const char* kSource = "Corvane/Internal";
#elif defined(NTRT_BUILD_LOGD)
constexpr const char* kSource = "Corvane/LOGD";
#else
constexpr const char* kSource = "Fernquist/Internal";
#endif

// The event hook fills this. The hook is a captureless lambda, so it can reach only globals and
// statics.
std::vector<std::pair<ntrt::EventType, std::string>> g_events;

TEST(RuntimeBuild, EventSourceAndHomeBase) {
    EXPECT_STREQ(ntrt::event_source(), kSource);
    nt_init();
#if defined(NTRT_BUILD_CLEANER)
    // Without a home base, nt_path leaves rooted paths unchanged.
    EXPECT_STREQ(nt_home_base(), "");
    EXPECT_EQ(nt_path("/var/log"), "/var/log") << "rooted paths stay rooted";
#else
    // The other builds prefix a fixed home base that ends in a slash, and the rooted path adds its
    // own, hence the double slash.
    EXPECT_STREQ(nt_home_base(), "/var/lib/corvane/");
    EXPECT_EQ(nt_path("/var/log"), "/var/lib/corvane//var/log");
#endif
}

TEST(RuntimeBuild, ErrorTexts) {
    char text[NT_STRERROR_SIZE];
    // A null output buffer is refused with -1.
    EXPECT_EQ(nt_strerror(ENOENT, nullptr), -1);
    ASSERT_EQ(nt_strerror(ENOENT, text), 0);
    EXPECT_STREQ(text, "No such file or directory");
    // Only the cleaner build maps 10061 and 0x11000008 to texts of its own and answers other
    // unknown codes with Unknown Error. The other builds give Unknown error 10061.
    ASSERT_EQ(nt_strerror(10061, text), 0);
#if defined(NTRT_BUILD_CLEANER)
    EXPECT_STREQ(text, "Connection refused(winsock)");
    ASSERT_EQ(nt_strerror(0x11000008, text), 0);
    EXPECT_STREQ(text, "ctx construct err (ssl)");
    ASSERT_EQ(nt_strerror(99999, text), 0);
    EXPECT_STREQ(text, "Unknown Error");
#else
    EXPECT_STREQ(text, "Unknown error 10061");
#endif
}

#if defined(NTRT_BUILD_LIB)
// Levels map to event types: 1 and 4 to warnings, 0, 2, 3 and 8 to errors, and 5 to 7 to
// information.
TEST(RuntimeBuild, EventModeTypesFollowTheLevelAndPercentMIsTheNumber) {
    ntrt::testing::set_event_hook([](ntrt::EventType type, const char* source, const char* text) {
        EXPECT_STREQ(source, kSource);
        g_events.emplace_back(type, text);
    });
    using T = ntrt::EventType;
    struct Case {
        int level;
        T type;
    } cases[] = {{1, T::Warning},     {2, T::Error},       {3, T::Error},
                 {4, T::Warning},     {5, T::Information}, {6, T::Information},
                 {7, T::Information}, {0, T::Error},       {8, T::Error}};
    for (const Case& c : cases) {
        g_events.clear();
        // In this build %m becomes errno=104, and the call must leave errno at 104 afterwards.
        errno = 104;
        ntrt::syslog(c.level, "level %d %m", c.level);
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].first, c.type) << c.level;
        EXPECT_EQ(g_events[0].second, "level " + std::to_string(c.level) + " errno=104");
        EXPECT_EQ(errno, 104);
    }
    g_events.clear();
    // A 2000-character message must arrive as a single event, cut to 511 characters.
    ntrt::syslog(6, "%s", std::string(2000, 'e').c_str());
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second.size(), 511u) << "an event carries at most 511 characters";
    // Unhooked so that later tests don't append to g_events through a lambda whose expectations
    // belong to this test.
    ntrt::testing::set_event_hook(nullptr);
}
#endif

#if defined(NTRT_BUILD_CLEANER)
TEST(RuntimeBuild, PercentMIsTheErrorTextInTheCleaner) {
    char pattern[] = "/tmp/corvane-cleaner-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string home = pattern;
    ASSERT_EQ(nt_set_home(home.c_str()), 0);
    // The system log directory is made first so that the day's file can be written there and read
    // back.
    ASSERT_EQ(nt_mkdir("/var"), 0);
    ASSERT_EQ(nt_mkdir("/var/log"), 0);
    ASSERT_EQ(nt_mkdir("/var/log/system"), 0);
    // Static so that the captureless clock lambda can return it. With TZ=UTC this instant gives
    // the 20261212.log name and the 23:59:59.000 stamp checked below.
    static timespec now{1797119999, 0};
    ntrt::testing::reset_writer();
    ntrt::testing::set_clock_hook([] { return now; });
    setenv("TZ", "UTC", 1);
    tzset();
    errno = ENOENT;
    ntrt::syslog(5, "opendir(%s): %m", "/x");
    ntrt::testing::set_clock_hook(nullptr);
    // The writer is reset on both sides of the call, so it starts under this home and fixed clock
    // and is done before the file is read.
    ntrt::testing::reset_writer();
    FILE* f = fopen((home + "//var/log/system/20261212.log").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    fread(line, 1, sizeof line - 1, f);
    fclose(f);
    // In the cleaner %m expands to the error text, and each line ends in CRLF.
    EXPECT_STREQ(line, "23:59:59.000 opendir(/x): No such file or directory\r\n");
    std::filesystem::remove_all(home);
}
#endif

} // namespace
