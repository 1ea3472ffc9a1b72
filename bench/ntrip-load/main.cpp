// ntrip-load: plays S sources and C clients per mountpoint against an NTRIP 1.0 caster on
// loopback, checks every client's stream against its source's, and prints one table row:
// delivery, latency, the caster's CPU and memory, and for a storm the login time.
//
// Threads: main (this file: phases, /proc sampling every 100 ms, the report), the source thread
// (CSourceDriver) and the client thread (CClientDriver). Main talks to the two through their
// atomics while they run and reads their results after joining them.
#include "ClientDriver.h"
#include "LatencyHistogram.h"
#include "LoadFrame.h"
#include "LoadOptions.h"
#include "ProcStat.h"
#include "SourceDriver.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace corvane::load;

namespace {

// Set by SIGINT and SIGTERM. Every WaitFor checks it, so a signal cuts the remaining waits short
// instead of ending the process, and the row is still printed with what was measured so far.
std::atomic<bool> g_bInterrupted{false};

void OnSignal(int) {
    g_bInterrupted.store(true);
}

// Peak VmRSS of the caster, sampled by the main thread while it waits.
struct MemorySampler {
    // Zero means no caster pid was given, so Sample does nothing and m_bOk stays false.
    int m_nPid = 0;
    // main seeds this with the idle VmRSS, so the peak is never below the idle value.
    uint64_t m_nPeakKb = 0;
    // Becomes true after the first successful /proc read. main prints the caster's CPU and memory
    // columns only when it is true.
    bool m_bOk = false;
    // The earliest monotonic time at which Tick takes another sample.
    uint64_t m_nNextNs = 0;
    // At most every 100 ms.
    void Tick() {
        // For example, a call at 0.35 s with m_nNextNs at 0.40 s returns at once. A call at 0.41 s
        // samples and moves the next slot to 0.51 s.
        const uint64_t now = MonotonicNs();
        if (now < m_nNextNs) return;
        m_nNextNs = now + 100000000ull;
        Sample();
    }
    void Sample() {
        uint64_t rss = 0;
        uint64_t hwm = 0;
        // A failed read leaves both the peak and m_bOk unchanged. An exited caster therefore only
        // stops the peak from growing.
        if (m_nPid == 0 || !ReadMemoryKb(m_nPid, &rss, &hwm)) return;
        m_nPeakKb = std::max(m_nPeakKb, rss);
        m_bOk = true;
    }
};

// Sleeps up to `seconds`, sampling memory every 100 ms, and returns early once done() holds or
// the run is interrupted.
template <class Done> void WaitFor(double seconds, MemorySampler& mem, Done done) {
    // The deadline is fixed once, so the 10 ms sleeps and the sampling do not stretch the wait.
    const uint64_t end = MonotonicNs() + static_cast<uint64_t>(seconds * 1e9);
    while (!done() && !g_bInterrupted.load() && MonotonicNs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mem.Tick();
    }
    // One final sample at the end of every phase, so a phase shorter than 100 ms still adds to the
    // peak.
    mem.Sample();
}

// Makes sure the soft RLIMIT_NOFILE is at least `needed`. It returns false with `error` set only
// when the limit cannot be raised.
bool RaiseDescriptorLimit(uint64_t needed, std::string* error) {
    rlimit rl{};
    // If the limit cannot be read, the run goes on as if it were enough.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return true;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= needed) return true;
    // When the hard limit is below `needed`, both the soft and hard limits are raised together.
    // This succeeds only for a process allowed to raise hard limits. Otherwise the error tells the
    // user how to raise it.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < needed) {
        rlimit want = rl;
        want.rlim_cur = want.rlim_max = needed;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) return true;
        *error = "need " + std::to_string(needed) + " descriptors, the hard limit is " +
                 std::to_string(rl.rlim_max) + " (raise it with ulimit -Hn as root)";
        return false;
    }
    // Otherwise the hard limit already allows `needed`, so only the soft limit is raised.
    rl.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        *error = "setrlimit(RLIMIT_NOFILE, " + std::to_string(needed) + ") failed";
        return false;
    }
    return true;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

int main(int argc, char** argv) {
    LoadOptions o;
    std::string message;
    int exitCode = 0;
    // A false return with exitCode 0 carries text meant for stdout. A nonzero code carries an
    // error for stderr.
    if (!ParseOptions(argc, argv, &o, &message, &exitCode)) {
        std::fputs(message.c_str(), exitCode == 0 ? stdout : stderr);
        return exitCode;
    }
    // Ignoring SIGPIPE makes a write to a socket the caster has closed fail with an error instead
    // of killing the tool.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // One mountpoint name per source index, built from the pattern.
    std::vector<std::string> mounts(o.m_nSources);
    for (uint32_t i = 0; i < o.m_nSources; ++i)
        FormatMount(o.m_strMountPattern, i, &mounts[i]);
    // Multiplied in 64 bits, so the product of two uint32_t counts cannot overflow.
    const uint64_t clientsTotal = static_cast<uint64_t>(o.m_nSources) * o.m_nClients;
    std::string error;
    // One descriptor per client and per source, plus 64 spare. For example, 4 sources × 250
    // clients needs 1000 + 4 + 64 = 1068.
    if (!RaiseDescriptorLimit(clientsTotal + o.m_nSources + 64, &error)) {
        std::fprintf(stderr, "ntrip-load: %s\n", error.c_str());
        return 1;
    }

    MemorySampler mem;
    mem.m_nPid = o.m_nPid;
    uint64_t idleRssKb = 0;
    uint64_t hwmKb = 0;
    double cpuStart = 0;
    double cpuEnd = 0;
    // The idle RSS and a first CPU reading come from the caster before any load. Failing to read
    // them means the pid is wrong, so the run stops.
    if (o.m_nPid != 0 &&
        (!ReadMemoryKb(o.m_nPid, &idleRssKb, &hwmKb) || !ReadCpuSeconds(o.m_nPid, &cpuStart))) {
        std::fprintf(stderr, "ntrip-load: cannot read /proc/%d (no such process?)\n", o.m_nPid);
        return 1;
    }
    mem.m_nPeakKb = idleRssKb;

    std::fprintf(
        stderr,
        "ntrip-load %s: %u mountpoint(s) x %u client(s), %u B frames at %g/s per mountpoint, %g s measured "
        "after %g s warm-up%s\n",
        o.m_strLabel.c_str(), o.m_nSources, o.m_nClients, o.m_nFrameBytes, o.m_dRate, o.m_dDuration,
        o.m_dWarmup, o.m_bStorm ? ", clients in one storm" : "");

    const FrameLayout layout(o.m_nFrameBytes);
    CSendLog log(o.m_nSources);
    CSourceDriver sources(o, layout, log, mounts);
    CClientDriver clients(o, layout, log, mounts, sources);

    // 1. Sources log in, then stream.
    if (!sources.Start(&error)) {
        std::fprintf(stderr, "ntrip-load: %s\n", error.c_str());
        return 1;
    }
    // Waits until every source has either logged in or failed, or until the login timeout.
    WaitFor(o.m_dLoginTimeout, mem, [&] { return sources.Ready() + sources.Failed() >= o.m_nSources; });
    const uint32_t sourcesReady = sources.Ready();
    // The run continues with only some sources logged in. Only when none did is there nothing to
    // measure.
    if (sourcesReady == 0) {
        sources.Stop();
        std::fprintf(stderr, "ntrip-load: no source could log in (%s)\n",
                     sources.FirstRefusal().empty() ? "no reply in time" : sources.FirstRefusal().c_str());
        return 1;
    }
    // Sending starts 10 ms from now.
    sources.BeginSending(MonotonicNs() + 10000000ull);

    // 2. Clients log in (paced, or all at once in a storm) while the streams flow.
    WaitFor(o.m_dLoginDelay, mem, [] { return false; });
    // The caster's CPU over the logins (with the streams already flowing): per login in a storm.
    double cpuLoginStart = 0;
    double cpuLoginEnd = 0;
    // Taken after the streams have started, so the login CPU figure includes streaming work done
    // during the logins.
    if (o.m_nPid != 0) ReadCpuSeconds(o.m_nPid, &cpuLoginStart);
    if (!clients.Start(&error)) {
        sources.Stop();
        std::fprintf(stderr, "ntrip-load: %s\n", error.c_str());
        return 1;
    }
    // One second more than the clients' own login timeout, so their timeouts can fire before this
    // wait gives up.
    WaitFor(o.m_dLoginTimeout + 1, mem,
            [&] { return clients.LoginsOk() + clients.LoginsFailed() >= clients.Total(); });
    if (o.m_nPid != 0) ReadCpuSeconds(o.m_nPid, &cpuLoginEnd);

    // 3. Warm-up, then the measured window.
    WaitFor(o.m_dWarmup, mem, [] { return false; });
    const uint64_t windowStart = MonotonicNs();
    clients.SetWindow(windowStart, ~0ull);
    // cpuStart is read again here. The CPU column therefore covers only the measured window, not
    // the logins or the warm-up.
    if (o.m_nPid != 0) ReadCpuSeconds(o.m_nPid, &cpuStart);
    const double selfStart = SelfCpuSeconds();
    WaitFor(o.m_dDuration, mem, [] { return false; });
    const uint64_t windowEnd = MonotonicNs();
    // Closing the window keeps frames sent after windowEnd, including the drain, out of latency
    // and delivered bytes.
    clients.SetWindow(windowStart, windowEnd);
    // The drain time is passed in nanoseconds.
    sources.StopSending(static_cast<uint64_t>(o.m_dDrain * 1e9));
    if (o.m_nPid != 0) ReadCpuSeconds(o.m_nPid, &cpuEnd);
    const double selfEnd = SelfCpuSeconds();
    // The machine's load when the window closes: other work on it shares the cores.
    double loadAverage = -1;
    // Stays -1 if it cannot be read, which prints as a dash.
    ReadLoadAverage(&loadAverage);

    // 4. Drain: every client that is still connected should get its mountpoint's last frame.
    g_bInterrupted.store(false);
    WaitFor(o.m_dDrain + 1, mem, [&] { return sources.SendingStopped(); });
    // Fixes the counts each client should reach now that sending has stopped. Complete() below is
    // judged against them.
    clients.SetFinalCounts();
    // Ends once every logged-in client has either received its last frame or been dropped.
    WaitFor(o.m_dDrain, mem, [&] { return clients.Complete() + clients.Dropped() >= clients.LoginsOk(); });
    uint64_t lastRss = 0;
    // A last RSS reading after the drain, in case the peak came between samples.
    if (o.m_nPid != 0 && ReadMemoryKb(o.m_nPid, &lastRss, &hwmKb))
        mem.m_nPeakKb = std::max(mem.m_nPeakKb, lastRss);
    clients.Stop();
    sources.Stop();

    // 5. The row.
    uint32_t exact = 0, gaps = 0, dropped = 0, failed = 0;
    uint64_t skipped = 0;
    // A streaming client that got its last frame with no gap is exact. Any other streaming client
    // counts as gaps. A dropped client counts as dropped. Every other state counts as failed.
    for (const CClientDriver::Client& c : clients.Clients()) {
        skipped += c.m_checker.SkippedFrames();
        switch (c.m_eState) {
        case CClientDriver::State::Streaming:
            if (c.m_bComplete && !c.m_checker.HasGap())
                ++exact;
            else
                ++gaps;
            break;
        case CClientDriver::State::Dropped:
            ++dropped;
            break;
        default:
            ++failed;
            break;
        }
    }
    const CheckEnv& env = clients.Env();
    const LatencyHistogram& h = env.m_histLatency;
    // Decimal gigabytes, so the delivered column is in MB of 10^6 bytes.
    const double deliveredGb = static_cast<double>(env.m_nDeliveredBytes) / 1e9;
    // Columns for the caster print only if a pid was given and at least one memory sample worked.
    const bool havePid = o.m_nPid != 0 && mem.m_bOk;
    const double cpu = cpuEnd - cpuStart;
    const uint32_t loggedIn = clients.LoginsOk();
    // For example, idle 10240 kB, peak 30720 kB and 1000 logged-in clients give 20480 / 1000 =
    // 20.5 KB per client.
    const double rssPerClientKb = loggedIn > 0 && mem.m_nPeakKb > idleRssKb
                                      ? static_cast<double>(mem.m_nPeakKb - idleRssKb) / loggedIn
                                      : 0.0;
    // A storm counts as complete only if every client logged in and the last login reply was seen.
    const bool stormComplete = o.m_bStorm && loggedIn == clients.Total() && clients.LastReplyNs() > 0;
    // The time from the first client's connect to the last login reply. For example, 0.8 s for
    // 2000 logins prints 2500 logins/s.
    const double stormSeconds =
        loggedIn > 0 ? static_cast<double>(clients.LastReplyNs() - clients.FirstConnectNs()) / 1e9 : 0.0;
    const std::string dash = "-";

    const std::string row[] = {
        o.m_strLabel,
        std::to_string(o.m_nSources) + "x" + std::to_string(o.m_nClients),
        std::to_string(o.m_nFrameBytes) + " B x " +
            Fixed(o.m_dRate, o.m_dRate == static_cast<int>(o.m_dRate) ? 0 : 2) + "/s",
        std::to_string(exact),
        std::to_string(gaps),
        std::to_string(dropped),
        std::to_string(failed),
        std::to_string(skipped),
        h.Count() ? Fixed(static_cast<double>(h.Quantile(0.50)) / 1e6, 3) : dash,
        h.Count() ? Fixed(static_cast<double>(h.Quantile(0.99)) / 1e6, 3) : dash,
        h.Count() ? Fixed(static_cast<double>(h.Max()) / 1e6, 3) : dash,
        Fixed(deliveredGb * 1e3, 1),
        havePid ? Fixed(cpu, 2) : dash,
        havePid && deliveredGb > 0 ? Fixed(cpu / deliveredGb, 2) : dash,
        havePid ? Fixed(static_cast<double>(idleRssKb) / 1024, 1) : dash,
        havePid ? Fixed(static_cast<double>(mem.m_nPeakKb) / 1024, 1) : dash,
        havePid && loggedIn > 0 ? Fixed(rssPerClientKb, 1) : dash,
        o.m_bStorm ? (stormComplete ? Fixed(stormSeconds, 3) : "incomplete") : dash,
        o.m_bStorm && stormSeconds > 0 ? Fixed(loggedIn / stormSeconds, 0) : dash,
        havePid && o.m_bStorm && loggedIn > 0 ? Fixed((cpuLoginEnd - cpuLoginStart) * 1e6 / loggedIn, 1) : dash,
        Fixed(selfEnd - selfStart, 2),
        loadAverage >= 0 ? Fixed(loadAverage, 2) : dash,
    };
    // The header is optional, so rows from several runs can be appended under a single header.
    if (o.m_bHeader) {
        std::puts(
            "| run | mounts x clients | frames | exact | gaps | dropped | failed | skipped frames | p50 ms | "
            "p99 ms "
            "| max ms | delivered MB | caster CPU s | CPU s/GB | RSS idle MB | RSS peak MB | RSS/client KB | "
            "storm s | logins/s | CPU us/login | tool CPU s | load 1m |");
        std::puts("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|");
    }
    std::string line = "|";
    for (const std::string& cell : row)
        line += " " + cell + " |";
    std::puts(line.c_str());
    std::fflush(stdout);

    // Anything that went wrong, on stderr so that the table stays clean.
    if (sourcesReady < o.m_nSources)
        std::fprintf(stderr, "  %u of %u sources did not log in: %s\n", o.m_nSources - sourcesReady,
                     o.m_nSources,
                     sources.FirstRefusal().empty() ? "no reply in time" : sources.FirstRefusal().c_str());
    if (sources.ClosedByCaster() > 0)
        std::fprintf(stderr, "  %u sources were closed by the caster\n", sources.ClosedByCaster());
    if (sources.FramesNotSent() > 0)
        std::fprintf(stderr, "  %llu of %llu frames not sent: the caster did not read its sources in time\n",
                     static_cast<unsigned long long>(sources.FramesNotSent()),
                     static_cast<unsigned long long>(sources.FramesNotSent() + sources.FramesSent()));
    if (failed > 0) std::fprintf(stderr, "  first failed login: %s\n", clients.FirstRefusal().c_str());
    if (dropped > 0) std::fprintf(stderr, "  first dropped client: %s\n", clients.FirstDrop().c_str());
    if (!havePid && o.m_nPid != 0) std::fprintf(stderr, "  the caster's /proc entry could not be read\n");

    // The summary file holds one "key value" line per figure, reusing the row's already formatted
    // cells.
    if (!o.m_strSummaryFile.empty()) {
        FILE* f = std::fopen(o.m_strSummaryFile.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "ntrip-load: cannot write %s\n", o.m_strSummaryFile.c_str());
            // The row was already printed, but a summary file that cannot be written still makes
            // the run exit with 1.
            return 1;
        }
        std::fprintf(f, "clients %llu\nexact %u\ngaps %u\ndropped %u\nfailed %u\nskipped_frames %llu\n",
                     static_cast<unsigned long long>(clientsTotal), exact, gaps, dropped, failed,
                     static_cast<unsigned long long>(skipped));
        // Cells 8 to 10 are p50, p99 and max, and cells 12 to 21 below are the CPU, memory, storm,
        // tool-CPU and load cells, all by their row index.
        std::fprintf(f, "p50_ms %s\np99_ms %s\nmax_ms %s\ndelivered_bytes %llu\n", row[8].c_str(),
                     row[9].c_str(), row[10].c_str(), static_cast<unsigned long long>(env.m_nDeliveredBytes));
        std::fprintf(f, "cpu_s %s\ncpu_s_per_gb %s\nrss_idle_mb %s\nrss_peak_mb %s\nrss_per_client_kb %s\n",
                     row[12].c_str(), row[13].c_str(), row[14].c_str(), row[15].c_str(), row[16].c_str());
        std::fprintf(f, "storm_s %s\nlogins_per_s %s\ncpu_us_per_login %s\ntool_cpu_s %s\nload_1m %s\n",
                     row[17].c_str(), row[18].c_str(), row[19].c_str(), row[20].c_str(), row[21].c_str());
        std::fclose(f);
    }
    return 0;
}
