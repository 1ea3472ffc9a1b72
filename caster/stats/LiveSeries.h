// The console's live charts: per mountpoint, bytes received per second and rovers attached over
// the last hour, one slot a second, plus the health of its source (age of the last block, frame
// error rate over the last minute).
//
// Fed by one sampling call a second (the supervision pass) from counters the engine keeps
// anyway, never from the data path. The ring of a mountpoint is indexed by the sampling clock's
// second, so a wrap-around needs no shifting and a second that was not sampled is simply a slot
// that holds no sample (a gap). A short gap (a late pass) is filled with the bytes spread evenly
// over it; a longer one stays empty.
//
// Bounds: LIVE_SLOTS slots per mountpoint and at most the limit given at construction of
// mountpoints. A mountpoint whose source has left keeps its series (shown as gaps) until
// LIVE_LINGER_SECONDS have passed without a source, then it is dropped; when the limit is
// reached, mountpoints without a source are dropped first (longest gone first), and a new
// mountpoint beyond the limit is not tracked.
//
// Threads: Sample on the supervision thread; the readers on the console's request threads. One
// mutex guards everything; a reader copies out what it needs.
#ifndef CORVANE_CASTER_STATS_LIVESERIES_H
#define CORVANE_CASTER_STATS_LIVESERIES_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr int LIVE_SLOTS = 3600;
inline constexpr int64_t LIVE_LINGER_SECONDS = 600;
// Missed seconds up to this many are filled from the bytes of the sample after them.
inline constexpr int64_t LIVE_MAX_FILLED_GAP = 10;
// The error rate is taken over this many seconds.
inline constexpr int LIVE_RATE_SECONDS = 60;

// What the sampler reads of one published source.
struct LiveSourceSample {
    std::string m_strMount;
    uint64_t m_nBytesReceived = 0; // since the source connected
    uint32_t m_nRovers = 0;
    uint64_t m_nValidFrames = 0; // since the source connected
    uint64_t m_nErrorFrames = 0;
    uint64_t m_nLastBlockAgeMs = 0;
};

// The health of a mountpoint at the latest sample.
struct LiveHealth {
    std::string m_strMount;
    bool m_bOnline = false;
    uint64_t m_nLastBlockAgeMs = 0; // at the latest sample while online
    // Frames that failed their check among those parsed over the last minute (since the first
    // sample of a younger connection); 0 without frames.
    double m_dErrorRate = 0;
};

// The health mark: "green" while the source is online, its last block at most 5 s old and at
// most 1 % of its frames failed; "amber" up to 30 s and 10 %; "red" beyond, or without a source.
const char* LiveHealthLevel(const LiveHealth& health);

// A copy of one series, oldest second first; a slot without a sample is empty.
struct LiveSeriesCopy {
    int64_t m_nNewest = 0; // the sampling second of the last element
    std::vector<std::optional<uint32_t>> m_arrBytesIn;
    std::vector<std::optional<uint32_t>> m_arrRovers;
};

class CLiveSeries {
public:
    explicit CLiveSeries(size_t maxMounts = 1024) : m_nMaxMounts(maxMounts) {}

    // The sources published at second now (a monotonic clock in seconds). A second sampled twice
    // adds the second call's bytes to its slot. A source whose byte count fell (a new
    // connection) counts its whole count.
    void Sample(int64_t now, const std::vector<LiveSourceSample>& sources);

    // Every tracked mountpoint's health, in key order.
    std::vector<LiveHealth> Health() const;
    // The last LIVE_SLOTS seconds of mount up to the latest sample; none when it is not tracked.
    std::optional<LiveSeriesCopy> Series(const std::string& mount) const;
    size_t MountCount() const;

private:
    struct Slot {
        uint32_t m_nBytes = 0;
        uint32_t m_nRovers = kNoSample;
    };
    static constexpr uint32_t kNoSample = UINT32_MAX;
    struct Counts {
        uint64_t m_nValid = 0, m_nErrors = 0;
    };
    struct Mount {
        std::unique_ptr<Slot[]> m_arrSlots{new Slot[LIVE_SLOTS]};
        int64_t m_nLastSecond = 0; // the newest slot written
        int64_t m_nSeen = 0;       // the last second its source was published
        uint64_t m_nLastBytes = 0;
        bool m_bOnline = false;
        uint64_t m_nAgeMs = 0;
        // Frame totals of the last LIVE_RATE_SECONDS + 1 samples, by second.
        Counts m_arrCounts[LIVE_RATE_SECONDS + 1];
        int64_t m_arrCountSecond[LIVE_RATE_SECONDS + 1] = {};
    };
    void _Record(Mount& m, int64_t now, const LiveSourceSample& s, bool fresh);
    bool _MakeRoom();

    const size_t m_nMaxMounts;
    mutable std::mutex m_lock;
    std::map<std::string, Mount> m_mounts;
    int64_t m_nNow = 0; // the latest sampling second
};

#endif
