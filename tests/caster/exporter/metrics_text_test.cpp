// Rendering of a scrape: label values that would break the text format are escaped, histogram
// buckets are cumulative, and relay status texts map onto the fixed states.
#include "caster/exporter/MetricsText.h"

#include <gtest/gtest.h>

TEST(MetricsText, LabelValuesAreEscaped) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"M1", "M1"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"\\\"\n", "\\\\\\\"\\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeLabel(c.in), c.out) << c.in;
    CasterSample s;
    s.m_mapMounts["x\"y"].m_nRovers = 2;
    EXPECT_NE(RenderMetrics(s).find("corvane_mount_rovers{mount=\"x\\\"y\"} 2\n"), std::string::npos);
}

TEST(MetricsText, HistogramBucketsAreCumulative) {
    CasterSample s;
    s.m_latency[0] = 2;     // <= 10 us
    s.m_latency[3] = 1;     // <= 100 us
    s.m_latency.back() = 4; // beyond the last bound
    s.m_nLatencySumNs = 1'500'000'000;
    const std::string text = RenderMetrics(s);
    for (const char* line :
         {"corvane_fanout_latency_seconds_bucket{le=\"1e-05\"} 2\n",
          "corvane_fanout_latency_seconds_bucket{le=\"5e-05\"} 2\n",
          "corvane_fanout_latency_seconds_bucket{le=\"0.0001\"} 3\n",
          "corvane_fanout_latency_seconds_bucket{le=\"0.25\"} 3\n",
          "corvane_fanout_latency_seconds_bucket{le=\"+Inf\"} 7\n",
          "corvane_fanout_latency_seconds_count 7\n", "corvane_fanout_latency_seconds_sum 1.5\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(MetricsText, RelayStatusMapsToState) {
    const struct {
        const char* status;
        const char* state;
    } cases[] = {{"", "idle"},
                 {"Start", "running"},
                 {"Stop", "stopped"},
                 {"stop(Unauthorized)", "stopped"},
                 {"retry(Mount Point is offline)", "retrying"},
                 {"something else", "other"}};
    for (const auto& c : cases)
        EXPECT_STREQ(kRelayStates[RelayStateOf(c.status)], c.state) << c.status;
}
