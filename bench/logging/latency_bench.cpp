// How long one mlog call takes on the thread that logs, while the collector is healthy, stopped
// (SIGSTOP) and resumed (SIGCONT), for a synchronous handle and for an asynchronous one
// (mlog_set_async). The collector is a child process that reads and discards the records; 4
// threads each log one caster-like line every millisecond through all three phases, and every
// call is timed. The figures are the 99th percentile and the slowest call of each phase as
// ratios against the healthy phase of the same handle in the same run.
//
// Lines that go to the fallback are counted through the runtime's event hook instead of being
// sent to the machine's syslog, so the library is linked statically here (the same code as
// libdrel.so).
//
// Usage: bench_logging_latency [seconds per phase, default 5]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mlog.h"
#include "runtime/ntrt_testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 4;
constexpr int kPhases = 3;
const char* const kPhaseNames[kPhases] = {"healthy", "stopped (SIGSTOP)", "resumed (SIGCONT)"};
#define BENCH_FORMAT "Client user%d@%s admitted to mountpoint %s from 127.0.0.1:%d, line %d"

std::atomic<uint64_t> g_fallbacks{0};

// The collector stand-in: a child process that accepts on a loopback port and reads and discards
// everything. Forked before any thread exists; it dies with the parent.
class ChildSink {
public:
    ChildSink() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
            std::perror("bench_logging_latency: listen");
            std::exit(2);
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_uPort = ntohs(a.sin_port);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            Serve(fd);
            _exit(0);
        }
        close(fd);
    }
    ~ChildSink() {
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    uint16_t Port() const { return m_uPort; }
    void Stop() { kill(m_pid, SIGSTOP); }
    void Resume() { kill(m_pid, SIGCONT); }

private:
    static void Serve(int listener) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        char buf[65536];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            for (size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
        }
    }

    pid_t m_pid = -1;
    uint16_t m_uPort = 0;
};

struct PhaseFigures {
    size_t nCalls = 0;
    uint64_t nFailed = 0; // calls that returned -1 (fallback or, asynchronous, dropped)
    double dP50Us = 0, dP99Us = 0, dMaxUs = 0;
};

struct RunFigures {
    PhaseFigures phases[kPhases];
    uint64_t nFallbacks = 0;
};

double Percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

RunFigures Run(ChildSink& sink, const fs::path& home, bool async, int phase_seconds) {
    std::ofstream(home / "mlog.conf", std::ios::trunc) << "port=" << sink.Port() << "\n";
    mlog_set_home(home.c_str());
    MlogHandle h{};
    if (mlog_init(1, &h, async ? 1 : 0) != 0 && !async) {
        std::fprintf(stderr, "bench_logging_latency: cannot reach the sink\n");
        std::exit(2);
    }
    if (async && mlog_set_async(&h, 4096) != 0) {
        std::perror("bench_logging_latency: mlog_set_async");
        std::exit(2);
    }
    g_fallbacks = 0;
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    // samples[thread][phase]: microseconds per call; failures[thread][phase].
    std::vector<std::vector<std::vector<double>>> samples(kThreads,
                                                          std::vector<std::vector<double>>(kPhases));
    std::vector<std::vector<uint64_t>> failures(kThreads, std::vector<uint64_t>(kPhases, 0));
    const char* const mounts[] = {"RTCM3_MSM7", "VRS_NORTH", "BASE0042", "CMR_PLUS"};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto next = Clock::now();
            for (int i = 0; !stop.load(); ++i) {
                int p = phase.load();
                auto t0 = Clock::now();
                int rc = mlog(&h, 5, 333, BENCH_FORMAT, t * 1000 + i % 1000, "a1b2c3d4", mounts[i & 3],
                              40000 + i % 20000, i);
                double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                samples[size_t(t)][size_t(p)].push_back(us);
                failures[size_t(t)][size_t(p)] += rc != 0;
                next += std::chrono::milliseconds(1);
                if (next > Clock::now())
                    std::this_thread::sleep_until(next);
                else
                    next = Clock::now(); // a slow call does not cause a burst afterwards
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
    sink.Stop();
    phase = 1;
    std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
    sink.Resume();
    phase = 2;
    std::this_thread::sleep_for(std::chrono::seconds(phase_seconds));
    stop = true;
    for (std::thread& th : threads)
        th.join();
    mlog_close(&h);

    RunFigures out;
    for (int p = 0; p < kPhases; ++p) {
        std::vector<double> all;
        PhaseFigures& f = out.phases[p];
        for (int t = 0; t < kThreads; ++t) {
            all.insert(all.end(), samples[size_t(t)][size_t(p)].begin(), samples[size_t(t)][size_t(p)].end());
            f.nFailed += failures[size_t(t)][size_t(p)];
        }
        f.nCalls = all.size();
        f.dMaxUs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
        f.dP99Us = Percentile(all, 0.99);
        f.dP50Us = Percentile(all, 0.50);
    }
    out.nFallbacks = g_fallbacks.load();
    return out;
}

void Print(const char* name, const RunFigures& r) {
    const PhaseFigures& healthy = r.phases[0];
    std::printf("%s handle (%llu lines went to the fallback):\n", name,
                static_cast<unsigned long long>(r.nFallbacks));
    for (int p = 0; p < kPhases; ++p) {
        const PhaseFigures& f = r.phases[p];
        std::printf("  %-18s %7zu calls, %6llu returned -1; p50 %8.1f us, p99 %10.1f us, max %11.1f us; "
                    "ratio to healthy: p99 %8.1f, max %8.1f\n",
                    kPhaseNames[p], f.nCalls, static_cast<unsigned long long>(f.nFailed), f.dP50Us, f.dP99Us,
                    f.dMaxUs, healthy.dP99Us > 0 ? f.dP99Us / healthy.dP99Us : 0,
                    healthy.dMaxUs > 0 ? f.dMaxUs / healthy.dMaxUs : 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    int phase_seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (phase_seconds <= 0) phase_seconds = 5;
    ChildSink sink; // before any thread
    signal(SIGPIPE, SIG_IGN);
    ntrt::testing::set_event_hook([](ntrt::EventType, const char*, const char* text) {
        if (std::strncmp(text, "drel:", 5) != 0 && std::strncmp(text, "mlog:", 5) != 0)
            g_fallbacks.fetch_add(1);
    });
    char pattern[] = "/tmp/corvane-bench-latency-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("bench_logging_latency: mkdtemp");
        return 2;
    }
    fs::path home = pattern;
    std::printf("%d threads, one line per thread per ms, %d s per phase\n", kThreads, phase_seconds);
    RunFigures sync = Run(sink, home, false, phase_seconds);
    Print("synchronous", sync);
    RunFigures async = Run(sink, home, true, phase_seconds);
    Print("asynchronous (mlog_set_async, 4096 lines)", async);
    std::printf("slowest call while stopped / healthy p99: synchronous %.0f, asynchronous %.0f\n",
                sync.phases[0].dP99Us > 0 ? sync.phases[1].dMaxUs / sync.phases[0].dP99Us : 0,
                async.phases[0].dP99Us > 0 ? async.phases[1].dMaxUs / async.phases[0].dP99Us : 0);
    fs::remove_all(home);
    return 0;
}
