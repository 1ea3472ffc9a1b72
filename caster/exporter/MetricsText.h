// One scrape's values and their rendering in the Prometheus text format (version 0.0.4). Plain
// data, no locks: MetricsCollect fills a sample, RenderMetrics writes it.
#ifndef CORVANE_CASTER_EXPORTER_METRICSTEXT_H
#define CORVANE_CASTER_EXPORTER_METRICSTEXT_H

#include "caster/metrics/Metrics.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// One mountpoint name (the part of its key before "@": the key's account part is a password and
// never leaves the caster). Sources of the same name under several accounts are added up.
struct MountSample {
    uint64_t m_nBytesReceived = 0;
    uint64_t m_nBytesSent = 0;
    uint64_t m_nRovers = 0;
    bool m_bOnline = false;
    uint64_t m_nValidFrames = 0;
    uint64_t m_nFrameErrors = 0;
    double m_dSilentSeconds = -1; // since the last block; < 0: never seen
};

// Relay states, in label order.
inline constexpr std::array<const char*, 5> kRelayStates = {"idle", "running", "retrying", "stopped",
                                                            "other"};

struct CasterSample {
    std::map<std::string, MountSample> m_mapMounts; // by mountpoint name
    uint64_t m_nSources = 0, m_nRelaySources = 0, m_nRovers = 0, m_nPending = 0;
    std::array<uint64_t, metrics::kRefusals> m_refused{};
    uint64_t m_nBlocksSkipped = 0;
    uint64_t m_nStalledDropped = 0;
    std::array<uint64_t, kRelayStates.size()> m_relays{};
    uint64_t m_nLogDropped = 0;
    int64_t m_nDescriptors = -1; // open descriptors of the process; < 0 unknown
    int64_t m_nDescriptorLimit = -1;
    uint64_t m_nBackOffEntries = 0;
    std::array<uint64_t, metrics::kLatencyBoundsNs.size() + 1> m_latency{}; // per bucket, +Inf last
    uint64_t m_nLatencySumNs = 0;
};

// The index in kRelayStates of a relay worker's status text ("Start", "Stop", "retry(...)", ...).
size_t RelayStateOf(std::string_view status);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);
std::string RenderMetrics(const CasterSample& s);

#endif
