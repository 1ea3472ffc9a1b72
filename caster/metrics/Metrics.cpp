/*
 * Maps refusal reasons to label text, owns the process-wide counters, and measures fan-out latency
 * from a per-thread receive time that MarkBlockReceived sets and ObserveFanOut reads on the same
 * thread.
 */
#include "Metrics.h"

namespace metrics {

namespace {
// Zero means this thread has marked no block yet.
thread_local uint64_t t_nBlockReceivedNs = 0;
} // namespace

const char* RefusalName(Refusal r) {
    switch (r) {
    case Refusal::BadPassword:
        return "bad_password";
    case Refusal::Disabled:
        return "disabled";
    case Refusal::Expired:
        return "expired";
    case Refusal::Limit:
        return "limit";
    case Refusal::NoMountpoint:
        return "no_mountpoint";
    case Refusal::BackOff:
        return "backoff";
    case Refusal::Count_:
        break;
    }
    return "other";
}

Counters& Global() {
    static Counters counters;
    return counters;
}

void MarkBlockReceived() {
    t_nBlockReceivedNs = NowNs();
}

void ObserveFanOut() {
    if (t_nBlockReceivedNs == 0) return;
    const uint64_t ns = NowNs() - t_nBlockReceivedNs;
    Counters& c = Global();
    size_t i = 0;
    // Picks the first bound not below ns. For example, 30,000 ns lands in bucket 2 (50,000), and
    // anything above 250,000,000 lands in index 12, the +Inf bucket.
    while (i < kLatencyBoundsNs.size() && ns > kLatencyBoundsNs[i])
        ++i;
    c.m_latency[i].fetch_add(1, std::memory_order_relaxed);
    c.m_nLatencySumNs.fetch_add(ns, std::memory_order_relaxed);
}

} // namespace metrics
