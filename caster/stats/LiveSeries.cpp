#include "LiveSeries.h"

#include <algorithm>

namespace {

size_t SlotOf(int64_t second) {
    return size_t(((second % LIVE_SLOTS) + LIVE_SLOTS) % LIVE_SLOTS);
}

uint32_t Clamp32(uint64_t v) {
    return v >= UINT32_MAX - 1 ? UINT32_MAX - 1 : uint32_t(v);
}

} // namespace

const char* LiveHealthLevel(const LiveHealth& h) {
    if (!h.m_bOnline) return "red";
    if (h.m_nLastBlockAgeMs <= 5000 && h.m_dErrorRate <= 0.01) return "green";
    if (h.m_nLastBlockAgeMs <= 30000 && h.m_dErrorRate <= 0.10) return "amber";
    return "red";
}

void CLiveSeries::Sample(int64_t now, const std::vector<LiveSourceSample>& sources) {
    std::lock_guard<std::mutex> g(m_lock);
    // The ring is indexed by second: a clock that went back must not overwrite newer slots.
    now = std::max(now, m_nNow);
    for (const LiveSourceSample& s : sources) {
        auto it = m_mounts.find(s.m_strMount);
        bool fresh = false;
        if (it == m_mounts.end()) {
            if (m_mounts.size() >= m_nMaxMounts && !_MakeRoom()) continue;
            it = m_mounts.try_emplace(s.m_strMount).first;
            fresh = true;
        }
        Mount& m = it->second;
        // A source that was gone, or whose counters fell, is a new connection: its counts start
        // from zero and nothing it did can fill the seconds before it.
        fresh = fresh || !m.m_bOnline || m.m_nSeen == 0 || s.m_nBytesReceived < m.m_nLastBytes;
        _Record(m, now, s, fresh);
        m.m_bOnline = true;
        m.m_nSeen = now;
    }
    for (auto it = m_mounts.begin(); it != m_mounts.end();) {
        Mount& m = it->second;
        if (m.m_nSeen != now) {
            m.m_bOnline = false;
            if (now - m.m_nSeen >= LIVE_LINGER_SECONDS) {
                it = m_mounts.erase(it);
                continue;
            }
        }
        ++it;
    }
    m_nNow = now;
}

void CLiveSeries::_Record(Mount& m, int64_t now, const LiveSourceSample& s, bool fresh) {
    const uint64_t delta = fresh ? s.m_nBytesReceived : s.m_nBytesReceived - m.m_nLastBytes;
    Slot* slots = m.m_arrSlots.get();
    if (m.m_nLastSecond != 0 && now == m.m_nLastSecond) {
        Slot& slot = slots[SlotOf(now)];
        slot.m_nBytes = Clamp32(uint64_t(slot.m_nBytes) + delta);
        slot.m_nRovers = s.m_nRovers;
    } else {
        // The seconds since the newest slot: empty, unless a short gap of a source that stayed
        // online gets the bytes spread over it.
        const int64_t gap = m.m_nLastSecond == 0 ? 1 : now - m.m_nLastSecond;
        for (int64_t t = now - std::min<int64_t>(gap, LIVE_SLOTS) + 1; t <= now; ++t)
            slots[SlotOf(t)] = Slot{};
        if (!fresh && gap <= LIVE_MAX_FILLED_GAP + 1) {
            const uint64_t share = delta / uint64_t(gap);
            for (int64_t t = now - gap + 1; t <= now; ++t)
                slots[SlotOf(t)] = Slot{Clamp32(share), s.m_nRovers};
            slots[SlotOf(now)].m_nBytes = Clamp32(share + delta % uint64_t(gap));
        } else {
            slots[SlotOf(now)] = Slot{Clamp32(delta), s.m_nRovers};
        }
        m.m_nLastSecond = now;
    }
    m.m_nLastBytes = s.m_nBytesReceived;
    m.m_nAgeMs = s.m_nLastBlockAgeMs;

    // Frame totals by second; a new connection's totals start again from zero.
    constexpr int kCounts = LIVE_RATE_SECONDS + 1;
    const size_t ci = size_t(((now % kCounts) + kCounts) % kCounts);
    if (!fresh && m.m_arrCountSecond[ci] != now) {
        for (int i = 0; i < kCounts; ++i) {
            const Counts& c = m.m_arrCounts[i];
            if (m.m_arrCountSecond[i] != 0 && (s.m_nValidFrames < c.m_nValid || s.m_nErrorFrames < c.m_nErrors))
                fresh = true;
        }
    }
    if (fresh)
        for (int64_t& second : m.m_arrCountSecond) second = 0;
    m.m_arrCounts[ci] = Counts{s.m_nValidFrames, s.m_nErrorFrames};
    m.m_arrCountSecond[ci] = now;
}

bool CLiveSeries::_MakeRoom() {
    auto victim = m_mounts.end();
    for (auto it = m_mounts.begin(); it != m_mounts.end(); ++it)
        if (!it->second.m_bOnline && (victim == m_mounts.end() || it->second.m_nSeen < victim->second.m_nSeen))
            victim = it;
    if (victim == m_mounts.end()) return false;
    m_mounts.erase(victim);
    return true;
}

std::vector<LiveHealth> CLiveSeries::Health() const {
    std::lock_guard<std::mutex> g(m_lock);
    constexpr int kCounts = LIVE_RATE_SECONDS + 1;
    std::vector<LiveHealth> out;
    out.reserve(m_mounts.size());
    for (const auto& [key, m] : m_mounts) {
        LiveHealth& h = out.emplace_back();
        h.m_strMount = key;
        h.m_bOnline = m.m_bOnline;
        h.m_nLastBlockAgeMs = m.m_nAgeMs;
        // Rate between the newest totals and the oldest within the window: the totals may
        // include what earlier connections of the mountpoint counted, so only differences count.
        Counts newest, oldest;
        int64_t newestSecond = 0, oldestSecond = INT64_MAX;
        for (int i = 0; i < kCounts; ++i) {
            const int64_t t = m.m_arrCountSecond[i];
            if (t == 0) continue;
            if (t > newestSecond) newestSecond = t, newest = m.m_arrCounts[i];
            if (t < oldestSecond) oldestSecond = t, oldest = m.m_arrCounts[i];
        }
        if (newestSecond == 0) continue;
        const uint64_t valid = newest.m_nValid - oldest.m_nValid, errors = newest.m_nErrors - oldest.m_nErrors;
        if (valid + errors > 0) h.m_dErrorRate = double(errors) / double(valid + errors);
    }
    return out;
}

std::optional<LiveSeriesCopy> CLiveSeries::Series(const std::string& mount) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_mounts.find(mount);
    if (it == m_mounts.end()) return std::nullopt;
    const Mount& m = it->second;
    LiveSeriesCopy out;
    out.m_nNewest = m_nNow;
    out.m_arrBytesIn.resize(LIVE_SLOTS);
    out.m_arrRovers.resize(LIVE_SLOTS);
    for (int i = 0; i < LIVE_SLOTS; ++i) {
        const int64_t t = m_nNow - (LIVE_SLOTS - 1) + i;
        // Slots hold the seconds (m_nLastSecond - LIVE_SLOTS, m_nLastSecond]; later ones had no
        // source.
        if (t <= 0 || t > m.m_nLastSecond || t <= m.m_nLastSecond - LIVE_SLOTS) continue;
        const Slot& slot = m.m_arrSlots[SlotOf(t)];
        if (slot.m_nRovers == kNoSample) continue;
        out.m_arrBytesIn[size_t(i)] = slot.m_nBytes;
        out.m_arrRovers[size_t(i)] = slot.m_nRovers;
    }
    return out;
}

size_t CLiveSeries::MountCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_mounts.size();
}
