// Lines per second that 4 threads deliver through mlog (the real libdrel) to a loopback
// listener that reads and discards the records, against the same 4 threads formatting the same
// lines with snprintf into memory buffers. Both are measured in this run; the ratio
// (mlog / snprintf) is the figure.
//
// The mlog rate is timed from the release of the threads until the listener has received every
// record, so lines still queued in a socket buffer do not count as delivered. Two layouts run:
// one handle shared by the 4 threads (what a program does: one handle, many threads) and one
// handle per thread.
//
// Usage: bench_logging [lines per thread, default 100000] [rounds, default 3]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/mlog.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 4;
constexpr size_t kHeader = 16;

// The line every thread writes: a caster-like admission line of about 90 characters.
#define BENCH_FORMAT "Client user%d@%s admitted to mountpoint %s from 127.0.0.1:%d, line %d"
const char* const kMounts[] = {"RTCM3_MSM7", "VRS_NORTH", "BASE0042", "CMR_PLUS"};

// Accepts connections on loopback and counts the records that arrive on each; closes its end
// when the writer closes (mlog_close waits for that).
class Sink {
public:
    Sink() {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nListen < 0 || bind(m_nListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_nListen, 64) != 0) {
            std::perror("bench_logging: listen");
            std::exit(2);
        }
        socklen_t len = sizeof a;
        getsockname(m_nListen, reinterpret_cast<sockaddr*>(&a), &len);
        m_uPort = ntohs(a.sin_port);
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~Sink() {
        m_bStop = true;
        m_accept.join();
        std::lock_guard<std::mutex> g(m_lock);
        for (std::thread& t : m_readers)
            t.join();
        close(m_nListen);
    }
    uint16_t Port() const { return m_uPort; }
    uint64_t Records() const { return m_nRecords.load(); }
    uint64_t Bad() const { return m_nBad.load(); }

private:
    void AcceptLoop() {
        while (!m_bStop) {
            pollfd p{m_nListen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> g(m_lock);
            m_readers.emplace_back([this, fd] { Read(fd); });
        }
    }
    void Read(int fd) {
        std::vector<uint8_t> buf(1 << 16);
        size_t have = 0;
        for (;;) {
            ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            size_t at = 0;
            uint64_t records = 0;
            while (have - at >= kHeader) {
                size_t len = buf[at] | static_cast<size_t>(buf[at + 1]) << 8;
                if (len < kHeader || (buf[at + 7] & 0xF8) != 0x98) {
                    m_nBad.fetch_add(1);
                    have = at = 0;
                    break;
                }
                if (have - at < len) break;
                at += len;
                ++records;
            }
            m_nRecords.fetch_add(records);
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
        close(fd);
    }

    int m_nListen = -1;
    uint16_t m_uPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nRecords{0};
    std::atomic<uint64_t> m_nBad{0};
    std::thread m_accept;
    std::mutex m_lock;
    std::vector<std::thread> m_readers;
};

// Runs body(thread index) on kThreads threads released together; returns the seconds from the
// release until done() (checked after the threads finish) becomes true.
template <typename Body, typename Done> double RunThreads(Body body, Done done) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    auto start = Clock::now();
    go.store(true);
    for (std::thread& th : threads)
        th.join();
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Baseline: the same lines formatted into a 1 MiB memory buffer per thread (wrapping).
double SnprintfRate(int nLines) {
    std::vector<std::vector<char>> bufs(kThreads, std::vector<char>(1 << 20));
    std::atomic<uint64_t> bytes{0};
    uint64_t lines = 0;
    double secs = 0;
    // Repeat until the timing is long enough to be meaningful.
    while (secs < 0.5) {
        secs += RunThreads(
            [&](int t) {
                char* p = bufs[static_cast<size_t>(t)].data();
                size_t at = 0, total = 0;
                for (int i = 0; i < nLines; ++i) {
                    if (at > (1 << 20) - 512) at = 0;
                    int n = std::snprintf(p + at, 256, BENCH_FORMAT, t * 1000 + i % 1000, "a1b2c3d4",
                                          kMounts[i & 3], 40000 + i % 20000, i);
                    at += static_cast<size_t>(n < 0 ? 0 : n > 255 ? 255 : n);
                    total += static_cast<size_t>(n);
                }
                bytes.fetch_add(total);
            },
            [] { return true; });
        lines += static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(nLines);
    }
    if (bytes.load() == 0) std::puts("(no bytes formatted)");
    return static_cast<double>(lines) / secs;
}

struct MlogResult {
    double dRate;
    uint64_t nFailed;
    uint64_t nReceived;
};

// nHandles: 1 (shared by the threads) or kThreads (one each).
MlogResult MlogRate(int nLines, int nHandles, const fs::path& home) {
    Sink sink;
    std::ofstream(home / "mlog.conf", std::ios::trunc) << "server=127.0.0.1\nport=" << sink.Port() << "\n";
    mlog_set_home(home.c_str());
    std::vector<MlogHandle> handles(static_cast<size_t>(nHandles));
    for (MlogHandle& h : handles)
        if (mlog_init(1, &h, 0) != 0) {
            std::fprintf(stderr, "bench_logging: cannot reach the listener\n");
            std::exit(2);
        }
    const uint64_t total = static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(nLines);
    std::atomic<uint64_t> failed{0};
    double secs = RunThreads(
        [&](int t) {
            MlogHandle* h = &handles[static_cast<size_t>(t % nHandles)];
            uint64_t bad = 0;
            for (int i = 0; i < nLines; ++i)
                bad += mlog(h, 5, 333, BENCH_FORMAT, t * 1000 + i % 1000, "a1b2c3d4", kMounts[i & 3],
                            40000 + i % 20000, i) != 0;
            failed.fetch_add(bad);
        },
        [&] { return sink.Records() + failed.load() >= total; });
    uint64_t got = sink.Records();
    for (MlogHandle& h : handles)
        mlog_close(&h);
    if (sink.Bad() != 0)
        std::fprintf(stderr, "bench_logging: %llu malformed records\n",
                     static_cast<unsigned long long>(sink.Bad()));
    return {static_cast<double>(got) / secs, failed.load(), got};
}

} // namespace

int main(int argc, char** argv) {
    int nLines = argc > 1 ? std::atoi(argv[1]) : 100000;
    int nRounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (nLines <= 0) nLines = 100000;
    if (nRounds <= 0) nRounds = 3;
    char pattern[] = "/tmp/corvane-bench-logging-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("bench_logging: mkdtemp");
        return 2;
    }
    fs::path home = pattern;
    const uint64_t total = static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(nLines);

    std::printf("%d threads x %d lines, %d rounds\n", kThreads, nLines, nRounds);
    std::vector<double> shared, own;
    bool ok = true;
    for (int r = 0; r < nRounds; ++r) {
        double base = SnprintfRate(nLines);
        MlogResult one = MlogRate(nLines, 1, home);
        MlogResult each = MlogRate(nLines, kThreads, home);
        ok = ok && one.nReceived == total && each.nReceived == total;
        std::printf("round %d: snprintf %.0f lines/s; mlog one handle %.0f lines/s (%llu of %llu received, "
                    "%llu failed); mlog handle per thread %.0f lines/s (%llu received, %llu failed)\n",
                    r + 1, base, one.dRate, static_cast<unsigned long long>(one.nReceived),
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(one.nFailed),
                    each.dRate, static_cast<unsigned long long>(each.nReceived),
                    static_cast<unsigned long long>(each.nFailed));
        shared.push_back(one.dRate / base);
        own.push_back(each.dRate / base);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("ratio mlog/snprintf, one shared handle (median of %d): %.4f\n", nRounds, median(shared));
    std::printf("ratio mlog/snprintf, handle per thread (median of %d): %.4f\n", nRounds, median(own));
    fs::remove_all(home);
    return ok ? 0 : 1;
}
