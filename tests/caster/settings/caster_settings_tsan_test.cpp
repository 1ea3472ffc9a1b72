// A reload of caster.ini while request handlers read the settings; run under the thread sanitizer.
#include "caster/settings/CasterSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "caster/stats/Statistics.h"

namespace fs = std::filesystem;

namespace {

// Two reader threads check that the secret and the timeout always equal one of the two files'
// values while the main thread keeps reloading, so a half-applied reload would fail here.
TEST(CasterSettingsTsanTest, ReloadWhileReadingNeverMixesSecrets) {
    char tmpl[] = "/tmp/corvane_settings_tsan_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path home = tmpl;
    fs::path other = home / "other";
    fs::create_directories(other);
    // The secrets differ in both length and letter, so a string torn between them matches neither.
    const std::string first(63, 'a');
    const std::string second(40, 'b');
    std::ofstream(home / "caster.ini") << "[API]\nsecretkey=" << first << "\ntimeout=5\n";
    std::ofstream(other / "caster.ini") << "[API]\nsecretkey=" << second << "\ntimeout=7\n";

    std::shared_mutex mainLock;
    CStatistics stats(mainLock);
    CasterSettings settings;
    // The first load uses home, so readers start from the first secret and timeout 5.
    LoadSettings(home.string(), settings, stats);

    std::atomic<bool> stop{false};
    auto reader = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::string s = settings.ApiSecret();
            ASSERT_TRUE(s == first || s == second) << s;
            int t = settings.m_nApiTimeout;
            ASSERT_TRUE(t == 5 || t == 7) << t;
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    // An even i loads other, an odd i loads home; the last pass (i = 199) loads home.
    for (int i = 0; i < 200; ++i)
        LoadSettings((i % 2 ? home : other).string(), settings, stats);
    stop = true;
    r1.join();
    r2.join();
    fs::remove_all(home);
}

} // namespace
