// The collector's part of mlog.conf: the listening address ("mlogd_ip=") and port ("port=").
//
// Read once by the worker thread at start-up; nothing is shared.
#ifndef CORVANE_COLLECTOR_COLLECTOR_CONFIG_H
#define CORVANE_COLLECTOR_COLLECTOR_CONFIG_H

#include <cstdint>
#include <string>

namespace corvane::collector {

struct CollectorConfig {
    std::string address = "127.0.0.1"; // dotted IPv4 address to listen on, as written
    uint16_t port = 2110;
};

// Applies one line of mlog.conf: keys are matched case-insensitively at the start of the
// line, up to two trailing CR or LF characters are removed, and the port is the run of digits
// at the start of its value (none gives 0). Other lines are ignored; the last line wins.
void apply_config_line(const char* line, CollectorConfig& config);

// Reads "/mlog.conf" under the home base (shared lock). A missing or unlockable file keeps
// the defaults.
CollectorConfig read_collector_config();

} // namespace corvane::collector

#endif
