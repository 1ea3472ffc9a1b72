/*
 * Renders a CasterSample as Prometheus text exposition. A local Writer appends HELP and TYPE
 * headers and sample lines into one string, with label values passed through EscapeLabel.
 * RenderMetrics writes the per-mount families first, each over every mount in the map's name
 * order. Then come the connection, refusal, skip, relay, log, descriptor and back-off families,
 * and last the fan-out latency histogram, whose per-bucket counts are summed into cumulative ones.
 * RelayStateOf maps a relay's status text to an index of kRelayStates, which CollectMetrics uses
 * to count relays by state.
 */
#include "MetricsText.h"

#include "caster/base/AsciiCase.h"

#include <cinttypes>
#include <cstdio>

// Only the text before the first "(" counts, lowercased. "retry(3)" gives "retry" and 2, "Start"
// gives 1, and an empty text or one starting with "(" gives 0. Any other word gives 4. The numbers
// must stay in the order of kRelayStates.
size_t RelayStateOf(std::string_view status) {
    std::string word = LowerAscii(std::string(status.substr(0, status.find('('))));
    if (word.empty()) return 0;
    if (word == "start") return 1;
    if (word == "retry") return 2;
    if (word == "stop") return 3;
    return 4;
}

// Only backslash, double quote and line feed are escaped, as label values require. Every other
// byte, a carriage return included, passes through unchanged.
std::string EscapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace {

class Writer {
public:
    void Head(const char* name, const char* type, const char* help) {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }
    // name{label="value"} number; label may be empty.
    void Line(const char* name, const char* label, std::string_view value, double number) {
        char buf[40];
        // %.17g prints enough digits for a double to read back exactly. The 40 bytes hold the
        // leading space, sign, digits, exponent and line feed.
        snprintf(buf, sizeof buf, " %.17g\n", number);
        _Sample(name, label, value, buf);
    }
    void Line(const char* name, const char* label, std::string_view value, uint64_t number) {
        char buf[32];
        // Counters go through this overload so values above 2^53 print exactly instead of being
        // rounded through a double.
        snprintf(buf, sizeof buf, " %" PRIu64 "\n", number);
        _Sample(name, label, value, buf);
    }
    void _Sample(const char* name, const char* label, std::string_view value, const char* number) {
        m_text += name;
        // A null or empty label writes the bare metric name with no braces, as the unlabelled
        // families need.
        if (label && *label) {
            m_text += '{';
            m_text += label;
            m_text += "=\"";
            m_text += EscapeLabel(value);
            m_text += "\"}";
        }
        m_text += number;
    }
    std::string m_text;
};

} // namespace

std::string RenderMetrics(const CasterSample& s) {
    Writer w;
    // Reserves 4096 bytes for the fixed families plus about 64 bytes for each of 7 lines per
    // mount, so the string rarely regrows.
    w.m_text.reserve(4096 + s.m_mapMounts.size() * 7 * 64);
    struct PerMount {
        const char* name;
        const char* type;
        const char* help;
        double (*value)(const MountSample&);
    };
    // Each row is one per-mount family. The captureless lambdas convert to plain function
    // pointers, and the counts go through double, so values above 2^53 lose their last digits
    // here.
    static const PerMount kPerMount[] = {
        {"corvane_mount_received_bytes_total", "counter",
         "Bytes received from the mountpoint's source connection, its request included.",
         [](const MountSample& m) { return double(m.m_nBytesReceived); }},
        {"corvane_mount_sent_bytes_total", "counter", "Stream bytes handed to the mountpoint's rovers.",
         [](const MountSample& m) { return double(m.m_nBytesSent); }},
        {"corvane_mount_rovers", "gauge", "Rovers connected to the mountpoint.",
         [](const MountSample& m) { return double(m.m_nRovers); }},
        {"corvane_mount_source_online", "gauge", "1 while a source uploads to the mountpoint, else 0.",
         [](const MountSample& m) { return m.m_bOnline ? 1.0 : 0.0; }},
        {"corvane_mount_valid_frames_total", "counter", "Valid frames of the mountpoint's stream.",
         [](const MountSample& m) { return double(m.m_nValidFrames); }},
        {"corvane_mount_frame_errors_total", "counter", "Frame errors of the mountpoint's stream.",
         [](const MountSample& m) { return double(m.m_nFrameErrors); }},
    };
    // All lines of one family follow its header before the next family starts, as the text format
    // requires.
    for (const PerMount& p : kPerMount) {
        w.Head(p.name, p.type, p.help);
        for (const auto& [mount, m] : s.m_mapMounts)
            w.Line(p.name, "mount", mount, p.value(m));
    }
    w.Head("corvane_mount_seconds_since_last_block", "gauge",
           "Seconds since the mountpoint's source delivered its last block.");
    // Mounts whose silence is still negative (never seen) get no line in this family.
    for (const auto& [mount, m] : s.m_mapMounts)
        if (m.m_dSilentSeconds >= 0)
            w.Line("corvane_mount_seconds_since_last_block", "mount", mount, m.m_dSilentSeconds);

    w.Head("corvane_connections", "gauge", "Open connections by kind.");
    w.Line("corvane_connections", "kind", "source", s.m_nSources);
    w.Line("corvane_connections", "kind", "relay", s.m_nRelaySources);
    w.Line("corvane_connections", "kind", "rover", s.m_nRovers);
    w.Line("corvane_connections", "kind", "pending", s.m_nPending);

    w.Head("corvane_logins_refused_total", "counter", "NTRIP logins refused, by reason.");
    for (int i = 0; i < metrics::kRefusals; ++i)
        w.Line("corvane_logins_refused_total", "reason", metrics::RefusalName(metrics::Refusal(i)),
               s.m_refused[size_t(i)]);

    w.Head("corvane_blocks_skipped_total", "counter",
           "Stream blocks not sent to a rover because its send buffer was full.");
    w.Line("corvane_blocks_skipped_total", "", "", s.m_nBlocksSkipped);
    w.Head("corvane_stalled_rovers_dropped_total", "counter", "Rovers dropped for making no send progress.");
    w.Line("corvane_stalled_rovers_dropped_total", "", "", s.m_nStalledDropped);

    w.Head("corvane_relays", "gauge", "Relay definitions by state.");
    for (size_t i = 0; i < kRelayStates.size(); ++i)
        w.Line("corvane_relays", "state", kRelayStates[i], s.m_relays[i]);

    w.Head("corvane_log_lines_dropped_total", "counter", "Log lines dropped because the log queue was full.");
    w.Line("corvane_log_lines_dropped_total", "", "", s.m_nLogDropped);
    // A negative count means the count could not be read, so the whole family is left out.
    if (s.m_nDescriptors >= 0) {
        w.Head("corvane_open_fds", "gauge", "Open file descriptors of the process.");
        w.Line("corvane_open_fds", "", "", uint64_t(s.m_nDescriptors));
    }
    if (s.m_nDescriptorLimit >= 0) {
        w.Head("corvane_max_fds", "gauge", "Limit of open file descriptors of the process.");
        w.Line("corvane_max_fds", "", "", uint64_t(s.m_nDescriptorLimit));
    }
    w.Head("corvane_login_backoff_entries", "gauge",
           "Addresses and (address, user) pairs the login back-off tracks.");
    w.Line("corvane_login_backoff_entries", "", "", s.m_nBackOffEntries);

    const char* h = "corvane_fanout_latency_seconds";
    w.Head(h, "histogram", "From a block's receipt to the start of its send to the mountpoint's last rover.");
    // m_latency holds per-bucket counts, and the format wants cumulative ones. With counts 3, 5
    // and 0 in the first three buckets, the lines read 3, 8 and 8. Each bound in nanoseconds
    // prints through %g in seconds, so 250000 ns becomes 0.00025.
    uint64_t cumulative = 0;
    char le[32];
    for (size_t i = 0; i < metrics::kLatencyBoundsNs.size(); ++i) {
        cumulative += s.m_latency[i];
        snprintf(le, sizeof le, "%g", double(metrics::kLatencyBoundsNs[i]) / 1e9);
        w.Line("corvane_fanout_latency_seconds_bucket", "le", le, cumulative);
    }
    // The element after the last bound holds the overflow bucket, so the +Inf bucket equals all
    // observations. The _count line repeats it.
    cumulative += s.m_latency.back();
    w.Line("corvane_fanout_latency_seconds_bucket", "le", "+Inf", cumulative);
    w.Line("corvane_fanout_latency_seconds_sum", "", "", double(s.m_nLatencySumNs) / 1e9);
    w.Line("corvane_fanout_latency_seconds_count", "", "", cumulative);
    return std::move(w.m_text);
}
