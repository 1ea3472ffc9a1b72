// Latency histogram with a fixed set of log-linear buckets (64 per power of two, so a quantile
// is within 1.6 % of the true value); the maximum is kept exactly. No allocation after
// construction. Owned and used by one thread; merged by the main thread after that thread ended.
#ifndef CORVANE_BENCH_NTRIP_LOAD_LATENCYHISTOGRAM_H
#define CORVANE_BENCH_NTRIP_LOAD_LATENCYHISTOGRAM_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::load {

class LatencyHistogram {
public:
    LatencyHistogram() : m_arrCounts(kBuckets, 0) {}

    void Add(uint64_t ns) {
        ++m_arrCounts[Index(ns)];
        ++m_nCount;
        if (ns > m_nMax) m_nMax = ns;
    }
    void Merge(const LatencyHistogram& o) {
        for (size_t i = 0; i < kBuckets; ++i)
            m_arrCounts[i] += o.m_arrCounts[i];
        m_nCount += o.m_nCount;
        if (o.m_nMax > m_nMax) m_nMax = o.m_nMax;
    }
    uint64_t Count() const { return m_nCount; }
    uint64_t Max() const { return m_nMax; }
    // The value below which a fraction q (0..1) of the samples lie: the middle of its bucket,
    // never above the exact maximum. 0 when empty.
    uint64_t Quantile(double q) const {
        if (m_nCount == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(m_nCount));
        if (rank >= m_nCount) rank = m_nCount - 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += m_arrCounts[i];
            if (seen > rank) {
                const uint64_t mid = (Lower(i) + Lower(i + 1)) / 2;
                return mid < m_nMax ? mid : m_nMax;
            }
        }
        return m_nMax;
    }

private:
    static constexpr int kSubBits = 6;                  // 64 buckets per power of two
    static constexpr uint64_t kLinear = 2u << kSubBits; // below 128 ns: one bucket per ns
    static constexpr int kTopExp = 44;                  // about 4.9 hours; larger values clamp
    static constexpr size_t kBuckets = kLinear + (kTopExp - kSubBits) * (1u << kSubBits) + 1;

    static size_t Index(uint64_t v) {
        if (v < kLinear) return static_cast<size_t>(v);
        const int e = 63 - std::countl_zero(v); // e >= kSubBits + 1
        if (e > kTopExp) return kBuckets - 1;
        const uint64_t sub = (v >> (e - kSubBits)) & ((1u << kSubBits) - 1);
        return static_cast<size_t>(kLinear + static_cast<uint64_t>(e - kSubBits - 1) * (1u << kSubBits) +
                                   sub);
    }
    static uint64_t Lower(size_t i) {
        if (i < kLinear) return i;
        const size_t k = i - kLinear;
        const int e = static_cast<int>(k >> kSubBits) + kSubBits + 1;
        const uint64_t sub = k & ((1u << kSubBits) - 1);
        return (1ull << e) + (sub << (e - kSubBits));
    }

    std::vector<uint64_t> m_arrCounts;
    uint64_t m_nCount = 0;
    uint64_t m_nMax = 0;
};

} // namespace corvane::load

#endif
