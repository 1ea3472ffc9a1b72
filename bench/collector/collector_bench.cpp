// Records per second through 64 concurrent writers (the real libdrel, one handle each) into
// the real drel's daily files, against the same bytes written with buffered writes to one file
// by this process. Prints both rates and their ratio (collector / baseline).
//
// Usage: bench_collector [records per writer, default 2000]
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/mlog.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWriters = 64;

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool accepting(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

size_t count_lines(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string chunk(1 << 16, '\0');
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            for (std::streamsize i = 0; i < in.gcount(); ++i)
                n += chunk[static_cast<size_t>(i)] == '\n';
    }
    return n;
}

std::string read_all(const fs::path& dir) {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

} // namespace

int main(int argc, char** argv) {
    int per_writer = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (per_writer <= 0) per_writer = 2000;
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    fs::path home = mkdtemp(pattern);
    uint16_t port = free_port();
    std::ofstream(home / "mlog.conf") << "port=" << port << "\n";

    pid_t drel = fork();
    if (drel == 0) {
        std::string exe = CORVANE_BINARY_DIR "/collector/drel";
        execl(exe.c_str(), "drel", "--home", home.c_str(), "console", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!accepting(port) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    mlog_set_home(home.c_str());
    std::vector<MlogHandle> handles(kWriters);
    for (MlogHandle& h : handles)
        if (mlog_init(1, &h, 0) != 0) {
            std::fprintf(stderr, "bench_collector: cannot reach the collector\n");
            kill(drel, SIGTERM);
            return 1;
        }

    const size_t total = static_cast<size_t>(kWriters) * static_cast<size_t>(per_writer);
    fs::path dir = home / "#log" / "NTRIP";
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per_writer; ++i)
                mlog(&handles[static_cast<size_t>(w)], 5, 234,
                     "writer %d record %d: the quick brown fox jumps over "
                     "the lazy dog",
                     w, i);
        });
    auto start = Clock::now();
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    while (count_lines(dir) < total && Clock::now() - start < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double collector_s = std::chrono::duration<double>(Clock::now() - start).count();
    size_t got = count_lines(dir);
    for (MlogHandle& h : handles)
        mlog_close(&h);

    // Baseline: the very same bytes, line by line through one buffered stream into one file.
    std::string bytes = read_all(dir);
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        lines.emplace_back(bytes.data() + at, end - at);
        at = end;
    }
    fs::path base = home / "baseline.log";
    auto bstart = Clock::now();
    FILE* f = std::fopen(base.c_str(), "ab");
    for (std::string_view l : lines)
        std::fwrite(l.data(), 1, l.size(), f);
    std::fclose(f);
    double baseline_s = std::chrono::duration<double>(Clock::now() - bstart).count();

    kill(drel, SIGTERM);
    waitpid(drel, nullptr, 0);
    fs::remove_all(home);

    double collector_rate = static_cast<double>(got) / collector_s;
    double baseline_rate = static_cast<double>(lines.size()) / baseline_s;
    std::printf("records: %zu of %zu through %d writers\n", got, total, kWriters);
    std::printf("collector: %.0f records/s; baseline (one buffered file, one process): %.0f records/s\n",
                collector_rate, baseline_rate);
    std::printf("ratio collector/baseline: %.4f\n", collector_rate / baseline_rate);
    return got == total ? 0 : 1;
}
