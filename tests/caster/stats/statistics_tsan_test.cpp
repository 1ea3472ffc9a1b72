// Concurrency of the data path with flushes and page builds; run under the thread sanitizer.
#include "caster/stats/Statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "caster/base/CrtNumber.h"

namespace fs = std::filesystem;

namespace {

// Splits a totalpas.txt record line at commas.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',')
            out.emplace_back();
        else if (c != '\r')
            out.back().push_back(c);
    }
    return out;
}

TEST(StatisticsTsanTest, StreamCopiesAreNeverSeenHalfWritten) {
    char tmpl[] = "/tmp/corvane_stats_tsan_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    std::shared_mutex mainLock;
    CStatistics stats(mainLock);
    stats.SetPaths(dir.string(), (dir / "count").string());
    StatRecord* record;
    {
        std::unique_lock<std::shared_mutex> g(mainLock);
        record = stats.BeginOnline("u@K", "M@K");
    }

    // The source's worker: every block writes one value into all five fields. A reader that sees
    // two different values has seen a half-written copy.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        // Never 0: a position of all zeros is not copied (no position decoded yet), which would
        // leave the last coordinates beside counters of 0 and look like a torn copy.
        for (uint64_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            uint64_t value = 1 + i % 1000000;
            double d = static_cast<double>(value);
            CStatistics::UpdateFromStream(record, d, d, d, value, value);
        }
    });
    // Two page builds under the shared lock (the weight is written back under it).
    auto page = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::shared_lock<std::shared_mutex> g(mainLock);
            for (auto& [user, list] : stats.Table())
                for (const StatRecord& r : list) {
                    StatValues v = r.Snapshot();
                    ASSERT_EQ(v.LAT, v.LNG);
                    ASSERT_EQ(v.LAT, v.HEIGHT);
                    ASSERT_EQ(v.VALID, v.ERROR);
                    ASSERT_EQ(static_cast<uint64_t>(v.LAT), v.VALID);
                }
            PasText(*record, 1000);
        }
    };
    std::thread page1(page);
    std::thread page2(page);

    for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(stats.FlushStatistics(n % 10 == 0, n));
        std::ifstream in(dir / "totalpas.txt");
        std::string line;
        std::getline(in, line);
        ASSERT_TRUE(std::getline(in, line));
        std::vector<std::string> f = Fields(line);
        ASSERT_EQ(f.size(), 15u);
        EXPECT_EQ(f[9], f[10]) << line;
        EXPECT_EQ(CrtToDouble(f[9]), CrtToDouble(f[11])) << line;
        EXPECT_EQ(f[7], f[8]) << line;
        EXPECT_EQ(static_cast<uint64_t>(CrtToDouble(f[9])), CrtToUInt64(f[8])) << line;
    }
    stop = true;
    worker.join();
    page1.join();
    page2.join();
    EXPECT_EQ(record->PRIOR, 2);
    fs::remove_all(dir);
}

} // namespace
