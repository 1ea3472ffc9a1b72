// bench_fanout: the engine's fan-out against a minimal epoll fan-out server, in the same run.
//
//   bench_fanout [--receivers 100,1000,5000] [--rate BLOCKS_PER_S] [--seconds S] [--rounds R]
//                [--engine-workers N] [--verbose]
//   bench_fanout --serve engine [WORKERS] | --serve baseline   (the server; started by the driver)
//
// For every receiver count and each server, the driver starts the server as a child process,
// connects one sender and N receivers over loopback, and sends 1024-byte blocks at a fixed rate.
// Each block carries its sequence number, the send time (CLOCK_MONOTONIC, shared by the
// processes) and a pattern derived from the sequence number. One reader thread takes every
// receiver's bytes and checks, per receiver, that each block is intact and that the blocks come
// in order (a block dropped whole by a full buffer is counted as lost, anything else as broken),
// and records the latency from send to the arrival of a block's last byte. The server's CPU
// seconds over the sending phase come from /proc (per-thread schedstat), its peak RSS from /proc/PID/status.
// The figures that matter are the ratios engine / baseline printed under the table.
#include "FanoutServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 1024;
bool g_bVerbose = false;  // --verbose: the slowest blocks of each run on stderr
int g_nEngineWorkers = 0; // --engine-workers: the engine's worker count (0: its default)

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint8_t PatternByte(uint64_t seq, size_t i) {
    return uint8_t(seq * 131u + i * 7u);
}

void MakeBlock(char* out, uint64_t seq) {
    for (size_t i = 16; i < kBlock; ++i)
        out[i] = char(PatternByte(seq, i));
    std::memcpy(out, &seq, 8);
    uint64_t now = NowNs();
    std::memcpy(out + 8, &now, 8);
}

// CPU seconds of a process: the run time of its threads in nanoseconds from
// /proc/PID/task/TID/schedstat (finer than the clock ticks of /proc/PID/stat; the server's
// threads all live through the measured phase), or /proc/PID/stat when that is unavailable.
double CpuSeconds(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) {
            total += double(ns) / 1e9;
            any = true;
        }
    }
    if (any) return total;
    std::ifstream in(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status in kB; 0 when missing.
uint64_t StatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Sends the request and waits for the success reply.
bool Request(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
    const size_t want = std::strlen(kBenchOk);
    char ok[32];
    size_t got = 0;
    while (got < want) {
        ssize_t n = recv(fd, ok + got, want - got, 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return std::memcmp(ok, kBenchOk, want) == 0;
}

// Closes with a reset, so that thousands of receivers leave no TIME_WAIT behind.
void CloseHard(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

struct Receiver {
    int m_fd = -1;
    size_t m_nHave = 0; // bytes of the current block
    char m_block[kBlock];
    int64_t m_nLastSeq = -1;
    uint64_t m_nBlocks = 0;
    uint64_t m_nLost = 0;
    int64_t m_nFirstLost = -1; // sequence number of the first block lost
    uint64_t m_nBytes = 0;
    bool m_bBroken = false;
};

struct Result {
    bool m_bOk = false;
    int m_nReceivers = 0;
    int m_nBroken = 0;
    uint64_t m_nBlocks = 0;
    uint64_t m_nLost = 0;
    int64_t m_nFirstLost = -1; // sequence number of the first block lost
    uint64_t m_nBytes = 0;
    double m_fP50 = 0, m_fP99 = 0, m_fMax = 0; // ms
    double m_fCpu = 0;                         // s
    uint64_t m_nHwmKb = 0;
    double m_fKbPerConn = 0;
};

// Consumes bytes of one receiver's stream.
void Consume(Receiver& r, const char* data, size_t n, std::vector<uint32_t>& latUs,
             std::vector<uint32_t>& worstUs) {
    r.m_nBytes += n;
    while (n > 0) {
        size_t take = std::min(n, kBlock - r.m_nHave);
        std::memcpy(r.m_block + r.m_nHave, data, take);
        r.m_nHave += take;
        data += take;
        n -= take;
        if (r.m_nHave < kBlock) return;
        r.m_nHave = 0;
        uint64_t seq = 0, sent = 0;
        std::memcpy(&seq, r.m_block, 8);
        std::memcpy(&sent, r.m_block + 8, 8);
        bool intact = true;
        for (size_t i = 16; i < kBlock && intact; ++i)
            intact = uint8_t(r.m_block[i]) == PatternByte(seq, i);
        if (!intact || int64_t(seq) <= r.m_nLastSeq) {
            r.m_bBroken = true;
            continue;
        }
        if (int64_t(seq) != r.m_nLastSeq + 1 && r.m_nFirstLost < 0) r.m_nFirstLost = r.m_nLastSeq + 1;
        r.m_nLost += uint64_t(int64_t(seq) - r.m_nLastSeq - 1);
        r.m_nLastSeq = int64_t(seq);
        ++r.m_nBlocks;
        const uint32_t us = uint32_t(std::min<uint64_t>((NowNs() - sent) / 1000u, UINT32_MAX));
        latUs.push_back(us);
        if (seq < worstUs.size()) worstUs[seq] = std::max(worstUs[seq], us);
    }
}

pid_t StartServer(const char* kind, int* port) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        const std::string workers = std::to_string(g_nEngineWorkers);
        execl("/proc/self/exe", "bench_fanout", "--serve", kind, workers.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    char line[32] = {};
    size_t got = 0;
    pollfd pf{p[0], POLLIN, 0};
    while (got < sizeof(line) - 1 && poll(&pf, 1, 20000) > 0) {
        ssize_t n = read(p[0], line + got, sizeof(line) - 1 - got);
        if (n <= 0) break;
        got += size_t(n);
        if (std::memchr(line, '\n', got)) break;
    }
    close(p[0]);
    *port = std::atoi(line);
    if (pid > 0 && *port <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

Result RunOne(const char* kind, int receivers, int rate, int seconds) {
    Result res;
    res.m_nReceivers = receivers;
    int port = 0;
    pid_t pid = StartServer(kind, &port);
    if (pid <= 0) {
        std::fprintf(stderr, "bench_fanout: the %s server did not start\n", kind);
        return res;
    }
    const std::string key = kBenchMount;
    int sender = Connect(port);
    int one = 1;
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<Receiver> rx(static_cast<size_t>(receivers));
    bool ok = sender >= 0 && Request(sender, kBenchSourceRequest);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t baseKb = StatusKb(pid, "VmRSS");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; ok && i < rx.size(); ++i) {
        rx[i].m_fd = Connect(port);
        ok = rx[i].m_fd >= 0 && Request(rx[i].m_fd, kBenchClientRequest);
        if (!ok) {
            std::fprintf(stderr, "bench_fanout: receiver %zu of %s could not attach (%s)\n", i, kind,
                         std::strerror(errno));
            break;
        }
        fcntl(rx[i].m_fd, F_SETFL, fcntl(rx[i].m_fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, rx[i].m_fd, &ev);
    }
    if (ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t total = uint64_t(rate) * uint64_t(seconds);
        std::vector<uint32_t> latUs;
        latUs.reserve(size_t(total) * rx.size());
        std::vector<uint32_t> worstUs(size_t(total), 0); // per block: the latest receiver
        std::atomic<bool> stop{false};
        std::atomic<int> finished{0}; // receivers that have the last block
        std::thread reader([&] {
            epoll_event events[256];
            static char buf[1 << 16];
            while (!stop.load()) {
                int n = epoll_wait(ep, events, 256, 50);
                for (int i = 0; i < n; ++i) {
                    Receiver& r = rx[events[i].data.u64];
                    ssize_t got = recv(r.m_fd, buf, sizeof(buf), 0);
                    if (got > 0) {
                        bool had = r.m_nLastSeq == int64_t(total) - 1;
                        Consume(r, buf, size_t(got), latUs, worstUs);
                        if (!had && r.m_nLastSeq == int64_t(total) - 1) finished.fetch_add(1);
                    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        epoll_ctl(ep, EPOLL_CTL_DEL, r.m_fd, nullptr);
                }
            }
        });
        const double cpu0 = CpuSeconds(pid);
        const uint64_t start = NowNs();
        char block[kBlock];
        for (uint64_t seq = 0; seq < total; ++seq) {
            uint64_t due = start + seq * 1000000000u / uint64_t(rate);
            while (NowNs() < due)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            MakeBlock(block, seq);
            if (send(sender, block, kBlock, MSG_NOSIGNAL) != ssize_t(kBlock)) break;
        }
        // Wait until every receiver has the last block or has gone quiet for a while.
        const uint64_t deadline = NowNs() + 5000000000u;
        while (NowNs() < deadline && finished.load() < receivers)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double cpu1 = CpuSeconds(pid);
        stop.store(true);
        reader.join();
        res.m_fCpu = cpu1 - cpu0;
        res.m_nHwmKb = StatusKb(pid, "VmHWM");
        res.m_fKbPerConn =
            receivers > 0 && res.m_nHwmKb > baseKb ? double(res.m_nHwmKb - baseKb) / receivers : 0;
        for (const Receiver& r : rx) {
            res.m_nBroken += r.m_bBroken || r.m_nLastSeq != int64_t(total) - 1 ? 1 : 0;
            res.m_nBlocks += r.m_nBlocks;
            res.m_nLost += r.m_nLost + uint64_t(int64_t(total) - 1 - r.m_nLastSeq);
            res.m_nBytes += r.m_nBytes;
        }
        if (g_bVerbose) {
            std::vector<std::pair<uint32_t, size_t>> slow;
            for (size_t i = 0; i < worstUs.size(); ++i)
                slow.emplace_back(worstUs[i], i);
            std::sort(slow.rbegin(), slow.rend());
            std::fprintf(stderr, "%s, %d receivers, slowest blocks (seq: ms to the last receiver):", kind,
                         receivers);
            for (size_t i = 0; i < slow.size() && i < 5; ++i)
                std::fprintf(stderr, " %zu: %.2f", slow[i].second, slow[i].first / 1000.0);
            int64_t lo = -1, hi = -1;
            for (const Receiver& r : rx) {
                if (r.m_nFirstLost < 0) continue;
                lo = lo < 0 ? r.m_nFirstLost : std::min(lo, r.m_nFirstLost);
                hi = std::max(hi, r.m_nFirstLost);
            }
            std::fprintf(stderr, "; first lost block between %lld and %lld\n", static_cast<long long>(lo),
                         static_cast<long long>(hi));
        }
        std::sort(latUs.begin(), latUs.end());
        if (!latUs.empty()) {
            res.m_fP50 = latUs[latUs.size() / 2] / 1000.0;
            res.m_fP99 = latUs[std::min(latUs.size() - 1, latUs.size() * 99 / 100)] / 1000.0;
            res.m_fMax = latUs.back() / 1000.0;
        }
        res.m_bOk = true;
    }
    for (Receiver& r : rx)
        if (r.m_fd >= 0) CloseHard(r.m_fd);
    if (sender >= 0) CloseHard(sender);
    close(ep);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return res;
}

void PrintRow(const char* kind, const Result& r) {
    std::printf(
        "| %5d | %-8s | %5d/%-5d | %9llu | %5llu | %7.2f | %7.2f | %7.2f | %6.2f | %9.1f | %7.1f | %6.1f |\n",
        r.m_nReceivers, kind, r.m_nReceivers - r.m_nBroken, r.m_nReceivers,
        static_cast<unsigned long long>(r.m_nBlocks), static_cast<unsigned long long>(r.m_nLost), r.m_fP50,
        r.m_fP99, r.m_fMax, r.m_fCpu, r.m_nBytes ? r.m_fCpu * 1e9 / (double(r.m_nBytes) / 1024.0) : 0.0,
        r.m_nHwmKb / 1024.0, r.m_fKbPerConn);
}

int Usage() {
    std::fprintf(stderr, "usage: bench_fanout [--receivers N,N,...] [--rate BLOCKS_PER_S] [--seconds S] "
                         "[--rounds R] [--engine-workers N] [--verbose]\n"
                         "       bench_fanout --serve engine [WORKERS] | --serve baseline\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        if (std::strcmp(argv[2], "engine") == 0) return RunEngineServer(argc > 3 ? std::atoi(argv[3]) : 0);
        if (std::strcmp(argv[2], "baseline") == 0) return RunBaselineServer();
        return Usage();
    }
    std::vector<int> counts{100, 1000, 5000};
    int rate = 20, seconds = 10, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verbose") {
            g_bVerbose = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        std::string v = argv[++i];
        if (a == "--receivers") {
            counts.clear();
            std::istringstream in(v);
            for (std::string n; std::getline(in, n, ',');)
                if (std::atoi(n.c_str()) > 0) counts.push_back(std::atoi(n.c_str()));
        } else if (a == "--rate") {
            rate = std::atoi(v.c_str());
        } else if (a == "--seconds") {
            seconds = std::atoi(v.c_str());
        } else if (a == "--rounds") {
            rounds = std::atoi(v.c_str());
        } else if (a == "--engine-workers") {
            g_nEngineWorkers = std::max(0, std::atoi(v.c_str()));
        } else {
            return Usage();
        }
    }
    if (counts.empty() || rate <= 0 || seconds <= 0 || rounds <= 0) return Usage();

    std::printf("1024-byte blocks, %d blocks/s for %d s per run, %d rounds of baseline then engine per "
                "receiver count;\n"
                "latency send -> last byte at the receiver; lost = blocks dropped whole by a full buffer\n\n",
                rate, seconds, rounds);
    std::printf("| recv  | server   | in order    | blocks    | lost  | p50 ms  | p99 ms  | max ms  | CPU s  "
                "| CPU ns/KB | RSS MB  | KB/conn |\n");
    std::printf("|-------|----------|-------------|-----------|-------|---------|---------|---------|--------"
                "|-----------|---------|--------|\n");
    int rc = 0;
    std::vector<std::string> ratios;
    for (int n : counts) {
        std::vector<double> cpu, p99;
        for (int round = 0; round < rounds; ++round) {
            Result b = RunOne("baseline", n, rate, seconds);
            PrintRow("baseline", b);
            Result e = RunOne("engine", n, rate, seconds);
            PrintRow("engine", e);
            std::fflush(stdout);
            if (!b.m_bOk || !e.m_bOk || b.m_nBytes == 0 || e.m_nBytes == 0 || b.m_fCpu <= 0 ||
                b.m_fP99 <= 0) {
                rc = 1;
                continue;
            }
            cpu.push_back((e.m_fCpu / double(e.m_nBytes)) / (b.m_fCpu / double(b.m_nBytes)));
            p99.push_back(e.m_fP99 / b.m_fP99);
        }
        char line[256];
        if (cpu.empty()) {
            std::snprintf(line, sizeof(line), "  %5d receivers: every round failed", n);
        } else {
            // The median round: one slow moment of a busy machine moves a single round's p99.
            std::sort(cpu.begin(), cpu.end());
            std::sort(p99.begin(), p99.end());
            std::snprintf(line, sizeof(line),
                          "  %5d receivers: CPU per delivered byte %.2f x (%.2f..%.2f), p99 latency %.2f x "
                          "(%.2f..%.2f), median of %zu rounds",
                          n, cpu[cpu.size() / 2], cpu.front(), cpu.back(), p99[p99.size() / 2], p99.front(),
                          p99.back(), cpu.size());
        }
        ratios.push_back(line);
    }
    std::printf("\nRatios engine / baseline (measured in this run):\n");
    for (const std::string& r : ratios)
        std::printf("%s\n", r.c_str());
    return rc;
}
