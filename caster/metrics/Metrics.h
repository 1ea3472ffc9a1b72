// Counters of events the caster does not keep anywhere else, for the metrics endpoint. Every
// count is one relaxed atomic add at the place the event happens: once per refused login, per
// skipped block of a rover, per dropped rover, per fanned-out block; never per byte per rover.
// Values that the engine, the statistics or the login guard keep already are read from there at
// scrape time instead (exporter/).
//
// Threads: any. The counters live for the whole process (a restarted engine keeps counting on).
#ifndef CORVANE_CASTER_METRICS_METRICS_H
#define CORVANE_CASTER_METRICS_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>

namespace metrics {

// Why a login was refused; the order is that of RefusalName.
enum class Refusal { BadPassword, Disabled, Expired, Limit, NoMountpoint, BackOff, Count_ };
inline constexpr int kRefusals = int(Refusal::Count_);
const char* RefusalName(Refusal r); // the label value, e.g. "bad_password"

// Fan-out latency buckets: upper bounds in nanoseconds (the last bucket, +Inf, is implicit).
inline constexpr std::array<uint64_t, 12> kLatencyBoundsNs = {10'000,    25'000,     50'000,     100'000,
                                                              250'000,   500'000,    1'000'000,  2'500'000,
                                                              5'000'000, 10'000'000, 50'000'000, 250'000'000};

struct Counters {
    std::array<std::atomic<uint64_t>, kRefusals> m_refused{};
    std::atomic<uint64_t> m_nBlocksSkipped{0};  // blocks not queued to a rover: its buffer was full
    std::atomic<uint64_t> m_nStalledDropped{0}; // rovers dropped for making no send progress
    // Fan-out latency: per-bucket (not cumulative) counts, the +Inf bucket last, and the sum.
    std::array<std::atomic<uint64_t>, kLatencyBoundsNs.size() + 1> m_latency{};
    std::atomic<uint64_t> m_nLatencySumNs{0};
};
Counters& Global();

inline void CountRefusal(Refusal r) {
    Global().m_refused[size_t(r)].fetch_add(1, std::memory_order_relaxed);
}
inline void CountSkippedBlock() {
    Global().m_nBlocksSkipped.fetch_add(1, std::memory_order_relaxed);
}
inline void CountStalledDrop() {
    Global().m_nStalledDropped.fetch_add(1, std::memory_order_relaxed);
}

inline uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// The block the calling thread fans out next was received at NowNs(): the receiving thread is the
// one that fans it out (a completion worker or a relay worker), so a thread-local mark suffices.
void MarkBlockReceived();
// The last rover's send of the block marked on this thread starts now: one histogram sample.
// Nothing when no block was marked.
void ObserveFanOut();

} // namespace metrics

#endif
