/*
 * Turns the lines of mlog.conf into a CollectorConfig. read_collector_config opens the file under
 * a shared lock and passes each line to apply_config_line, which overwrites the address or port
 * when the line starts with that key, so a later line overrides an earlier one.
 */
#include "collector_config.h"

#include <cstring>
#include <strings.h>

#include "logging/runtime/ntrt.h"

namespace corvane::collector {

namespace {

bool starts_with_key(const char* line, const char* key) {
    return strncasecmp(line, key, strlen(key)) == 0;
}

} // namespace

void apply_config_line(const char* line, CollectorConfig& config) {
    std::string text(line);
    // Trailing CR and LF are stripped before the value is taken, so they never end up inside the
    // stored address.
    for (int i = 0; i < 2 && !text.empty() && (text.back() == '\r' || text.back() == '\n'); ++i)
        text.pop_back();
    if (starts_with_key(text.c_str(), "mlogd_ip=")) {
        config.address = text.substr(strlen("mlogd_ip="));
    } else if (starts_with_key(text.c_str(), "port=")) {
        // Digits beyond the 16-bit range keep only the low bits, as a 16-bit port field does;
        // the accumulator saturates first so a long run cannot overflow.
        unsigned long value = 0;
        for (const char* p = text.c_str() + strlen("port="); *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            if (value > 0xFFFFFFFFul) value = 0xFFFFFFFFul;
        }
        // For example, "port=70000" accumulates 70000 and keeps 70000 - 65536 = 4464, while
        // "port=x" gives 0.
        config.port = static_cast<uint16_t>(value);
    }
}

CollectorConfig read_collector_config() {
    CollectorConfig config;
    NtStream* file = nt_fopen("/mlog.conf", "r");
    if (file == nullptr) return config;
    if (nt_flock(nt_fileno(file), NT_LOCK_SH) != 0) {
        nt_fclose(file);
        return config;
    }
    char line[1024];
    while (nt_fgets(line, sizeof line, file) != nullptr)
        apply_config_line(line, config);
    nt_flock(nt_fileno(file), NT_LOCK_UN);
    nt_fclose(file);
    return config;
}

} // namespace corvane::collector
