/*
 * Reads a process's CPU time and memory from /proc/PID/stat and /proc/PID/status, the machine's
 * load average, and this process's own CPU time. Each reader loads the whole file through ReadFile
 * and passes the text to a parser built on ParseDecimal. A failed read or parse gives false.
 */
#include "ProcStat.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane::load {

namespace {

// An empty file fails just as a file that cannot be opened does.
bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return !out->empty();
}

// Sets *end just past the digits. Refuses input that does not start with a digit, and stops with
// false as soon as n * 10 + 9 could pass the 64-bit maximum.
bool ParseDecimal(const char* p, const char** end, uint64_t* v) {
    if (*p < '0' || *p > '9') return false;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n > (~0ull - 9) / 10) return false;
        n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    *v = n;
    *end = p;
    return true;
}

} // namespace

bool ParseStatCpuTicks(const std::string& stat, uint64_t* ticks) {
    // The command name (field 2) is in parentheses and may itself hold spaces and ")": the
    // fields are counted from the last ")". After it come field 3 (state) ... field 14 utime,
    // field 15 stime.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = stat.c_str() + close + 1;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // Running out of text before field 15 gives false, so a truncated line is refused.
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0') return false;
        if (field == 14 || field == 15) {
            const char* end = nullptr;
            if (!ParseDecimal(p, &end, field == 14 ? &utime : &stime)) return false;
            p = end;
        } else {
            while (*p != ' ' && *p != '\0')
                ++p;
        }
    }
    *ticks = utime + stime;
    return true;
}

// The key matches only at the start of a line. For example, "VmRSS:\t 1234 kB" gives 1234, and a
// number without " kB" after it gives false.
bool ParseStatusKb(const std::string& status, const char* key, uint64_t* kb) {
    const std::string needle = std::string(key) + ":";
    size_t at = 0;
    while ((at = status.find(needle, at)) != std::string::npos) {
        if (at == 0 || status[at - 1] == '\n') break;
        ++at;
    }
    if (at == std::string::npos) return false;
    const char* p = status.c_str() + at + needle.size();
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* end = nullptr;
    if (!ParseDecimal(p, &end, kb)) return false;
    return std::strncmp(end, " kB", 3) == 0;
}

bool ReadCpuSeconds(int pid, double* seconds) {
    std::string stat;
    uint64_t ticks = 0;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", &stat) || !ParseStatCpuTicks(stat, &ticks))
        return false;
    const long hz = sysconf(_SC_CLK_TCK);
    *seconds = static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
    return true;
}

bool ReadMemoryKb(int pid, uint64_t* rssKb, uint64_t* hwmKb) {
    std::string status;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/status", &status)) return false;
    return ParseStatusKb(status, "VmRSS", rssKb) && ParseStatusKb(status, "VmHWM", hwmKb);
}

bool ReadLoadAverage(double* oneMinute) {
    std::string text;
    if (!ReadFile("/proc/loadavg", &text)) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Refuses text that does not start with a number followed by a space, and refuses a negative
    // or NaN value.
    if (end == text.c_str() || *end != ' ' || !(v >= 0)) return false;
    *oneMinute = v;
    return true;
}

double SelfCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace corvane::load
