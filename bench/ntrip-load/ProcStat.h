// Reads another process's CPU time and memory from /proc. Pure functions of the files; called
// by the main thread only. The files' content is treated as untrusted text: every field is
// checked, and a missing or malformed file gives false.
#ifndef CORVANE_BENCH_NTRIP_LOAD_PROCSTAT_H
#define CORVANE_BENCH_NTRIP_LOAD_PROCSTAT_H

#include <cstdint>
#include <string>

namespace corvane::load {

// utime + stime of /proc/PID/stat, in seconds.
bool ReadCpuSeconds(int pid, double* seconds);
// VmRSS and VmHWM of /proc/PID/status, in KB.
bool ReadMemoryKb(int pid, uint64_t* rssKb, uint64_t* hwmKb);

// The same parsers over file contents, for tests.
bool ParseStatCpuTicks(const std::string& stat, uint64_t* ticks);
bool ParseStatusKb(const std::string& status, const char* key, uint64_t* kb);

// This process's user + system CPU seconds (getrusage).
double SelfCpuSeconds();

// The machine's 1-minute load average (/proc/loadavg); false when unreadable.
bool ReadLoadAverage(double* oneMinute);

} // namespace corvane::load

#endif
