// The per-second ring of the console's charts: slots by second across the wrap-around, gaps of
// missed seconds, new connections, the bound on mountpoints and the health mark.
#include "caster/stats/LiveSeries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

LiveSourceSample Src(const std::string& mount, uint64_t bytes, uint32_t rovers = 1, uint64_t valid = 0,
                     uint64_t errors = 0, uint64_t ageMs = 0) {
    return LiveSourceSample{mount, bytes, rovers, valid, errors, ageMs};
}

// The last n slots of a series, as values (-1: no sample).
std::vector<int64_t> Tail(const std::vector<std::optional<uint32_t>>& v, size_t n) {
    std::vector<int64_t> out;
    for (size_t i = v.size() - n; i < v.size(); ++i) out.push_back(v[i] ? int64_t(*v[i]) : -1);
    return out;
}

TEST(LiveSeries, SlotsFollowTheSecondsAcrossTheWrapAround) {
    CLiveSeries live;
    // Second t uploads t bytes (total t*(t+1)/2) with t % 5 rovers, for more than a whole ring.
    const int64_t first = 1000, last = first + LIVE_SLOTS + 250;
    uint64_t total = 0;
    for (int64_t t = first; t <= last; ++t) {
        total += uint64_t(t);
        live.Sample(t, {Src("M", total, uint32_t(t % 5))});
    }
    auto s = live.Series("M");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->m_nNewest, last);
    ASSERT_EQ(s->m_arrBytesIn.size(), size_t(LIVE_SLOTS));
    ASSERT_EQ(s->m_arrRovers.size(), size_t(LIVE_SLOTS));
    for (int i = 0; i < LIVE_SLOTS; ++i) {
        const int64_t t = last - (LIVE_SLOTS - 1) + i;
        // The very first sample of a connection counts what it had; all others their second.
        ASSERT_EQ(s->m_arrBytesIn[size_t(i)], std::optional<uint32_t>(uint32_t(t))) << i;
        ASSERT_EQ(s->m_arrRovers[size_t(i)], std::optional<uint32_t>(uint32_t(t % 5))) << i;
    }
    EXPECT_FALSE(live.Series("other"));
}

TEST(LiveSeries, GapsOfMissedSeconds) {
    const struct {
        const char* m_szName;
        int64_t m_nNext;               // second of the sample after the one at 100
        std::vector<int64_t> m_expect; // bytes of the last slots up to m_nNext (-1: empty)
    } cases[] = {
        // Bytes over a short gap are spread evenly, the remainder on the newest second.
        {"Short", 104, {10, 100, 100, 100, 103}},
        {"LongestFilled", 100 + LIVE_MAX_FILLED_GAP + 1, std::vector<int64_t>{10}},
        // Beyond that, the missed seconds stay empty and the newest holds every byte.
        {"Long", 100 + LIVE_MAX_FILLED_GAP + 2, std::vector<int64_t>{-1, 403}},
        {"LongerThanTheRing", 100 + 2 * LIVE_SLOTS, std::vector<int64_t>{-1, 403}},
    };
    for (const auto& c : cases) {
        CLiveSeries live;
        live.Sample(99, {Src("M", 0)});
        live.Sample(100, {Src("M", 10, 2)});
        live.Sample(c.m_nNext, {Src("M", 413, 3)});
        auto s = live.Series("M");
        ASSERT_TRUE(s) << c.m_szName;
        const int64_t missed = c.m_nNext - 100 - 1;
        if (missed <= LIVE_MAX_FILLED_GAP) {
            // Every second from 100 on holds a sample; together they hold every byte.
            std::vector<int64_t> tail = Tail(s->m_arrBytesIn, size_t(missed + 2));
            EXPECT_EQ(std::accumulate(tail.begin() + 1, tail.end(), int64_t(0)), 403) << c.m_szName;
            if (c.m_expect.size() > 1) {
                EXPECT_EQ(tail, c.m_expect) << c.m_szName;
            }
            EXPECT_EQ(Tail(s->m_arrRovers, 2), (std::vector<int64_t>{3, 3})) << c.m_szName;
        } else {
            EXPECT_EQ(Tail(s->m_arrBytesIn, 2), c.m_expect) << c.m_szName;
            EXPECT_EQ(Tail(s->m_arrRovers, 2), (std::vector<int64_t>{-1, 3})) << c.m_szName;
            const size_t filled = size_t(std::count_if(s->m_arrBytesIn.begin(), s->m_arrBytesIn.end(),
                                                       [](const auto& v) { return v.has_value(); }));
            EXPECT_EQ(filled, c.m_nNext - 100 >= LIVE_SLOTS ? 1u : 3u) << c.m_szName << ": stale slots";
        }
    }
}

TEST(LiveSeries, SameSecondAddsAndANewConnectionCountsFromZero) {
    CLiveSeries live;
    live.Sample(10, {Src("M", 100)});
    live.Sample(11, {Src("M", 150)});
    live.Sample(11, {Src("M", 170, 4)}); // an extra pass in the same second
    live.Sample(12, {Src("M", 30, 0)});  // counters fell: the source reconnected
    live.Sample(13, {});                 // gone
    live.Sample(15, {Src("M", 40, 1)});  // back: the seconds it was gone stay empty
    auto s = live.Series("M");
    ASSERT_TRUE(s);
    EXPECT_EQ(Tail(s->m_arrBytesIn, 6), (std::vector<int64_t>{100, 70, 30, -1, -1, 40}));
    EXPECT_EQ(Tail(s->m_arrRovers, 6), (std::vector<int64_t>{1, 4, 0, -1, -1, 1}));
    // A clock that goes back writes into the newest second, not over it.
    live.Sample(14, {Src("M", 45, 1)});
    EXPECT_EQ(Tail(live.Series("M")->m_arrBytesIn, 1), std::vector<int64_t>{45});
}

TEST(LiveSeries, MountpointsAreBoundedAndDroppedAfterTheyLeave) {
    CLiveSeries live(2);
    live.Sample(1, {Src("A", 1), Src("B", 1)});
    live.Sample(2, {Src("A", 2), Src("B", 2), Src("C", 2)});
    EXPECT_FALSE(live.Series("C")) << "beyond the bound while both others are online";
    // B leaves: a newcomer takes the place of a mountpoint without a source.
    live.Sample(3, {Src("A", 3)});
    ASSERT_TRUE(live.Series("B"));
    EXPECT_EQ(Tail(live.Series("B")->m_arrBytesIn, 2), (std::vector<int64_t>{1, -1}));
    live.Sample(4, {Src("A", 4), Src("C", 4)});
    EXPECT_FALSE(live.Series("B"));
    EXPECT_TRUE(live.Series("C"));
    // Without a source, a mountpoint lingers for a while, then it is dropped.
    live.Sample(5, {Src("A", 5)});
    live.Sample(4 + LIVE_LINGER_SECONDS - 1, {Src("A", 6)});
    EXPECT_EQ(live.MountCount(), 2u);
    live.Sample(4 + LIVE_LINGER_SECONDS, {Src("A", 7)});
    EXPECT_EQ(live.MountCount(), 1u);
    EXPECT_FALSE(live.Series("C"));
}

TEST(LiveSeries, HealthTakesTheAgeAndTheErrorRateOfTheLastMinute) {
    CLiveSeries live;
    // 50 % errors long ago, then a minute and more of clean frames.
    live.Sample(1, {Src("M", 0, 1, 100, 100)});
    for (int64_t t = 2; t <= 2 + LIVE_RATE_SECONDS; ++t) live.Sample(t, {Src("M", 0, 1, 100 + uint64_t(t), 100, 800)});
    auto h = live.Health();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].m_bOnline);
    EXPECT_EQ(h[0].m_nLastBlockAgeMs, 800u);
    EXPECT_EQ(h[0].m_dErrorRate, 0.0);
    // A young connection: its rate since its first sample (its counters may start high).
    live.Sample(100, {Src("N", 5, 1, 1000, 1000)});
    live.Sample(101, {Src("N", 6, 1, 1009, 1001)});
    h = live.Health();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_FALSE(h[0].m_bOnline);
    EXPECT_DOUBLE_EQ(h[1].m_dErrorRate, 0.1);

    const struct {
        bool m_bOnline;
        uint64_t m_nAgeMs;
        double m_dRate;
        const char* m_szLevel;
    } levels[] = {
        {true, 0, 0, "green"},       {true, 5000, 0.01, "green"}, {true, 5001, 0, "amber"},
        {true, 0, 0.011, "amber"},   {true, 30000, 0.1, "amber"}, {true, 30001, 0, "red"},
        {true, 0, 0.5, "red"},       {false, 0, 0, "red"},
    };
    for (const auto& l : levels) {
        LiveHealth x{"M", l.m_bOnline, l.m_nAgeMs, l.m_dRate};
        EXPECT_STREQ(LiveHealthLevel(x), l.m_szLevel) << l.m_nAgeMs << " ms, " << l.m_dRate;
    }
}

} // namespace
