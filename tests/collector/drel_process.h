// Test helpers: a temporary home directory and the real drel program running in the foreground
// on a loopback port the kernel chooses (its output printed when the test failed), plus a raw
// record writer for records the library never produces (bad magic, oversized, chosen time
// stamps).
#ifndef CORVANE_TESTS_COLLECTOR_DREL_PROCESS_H
#define CORVANE_TESTS_COLLECTOR_DREL_PROCESS_H

#include "tests/support/CasterProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Waits (up to limit) until pred holds; returns its last value.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/corvane-home-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Connects to 127.0.0.1:port from the loopback address `from` (127.x.y.z), or -1.
inline int connect_loopback(uint16_t port, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // The port is chosen at connect, per destination: a bind to port 0 alone needs a port free
    // for every destination and fails once other tests' TIME_WAIT sockets hold the range.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Today's diagnostic file of the collector (UTC date, as the collector runs with TZ=UTC).
inline fs::path diagnostic_file(const fs::path& home) {
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return home / "var/log/system" / name;
}

// The real drel, started in the foreground with TZ=UTC so that dates are predictable. Port 0
// (the default) lets the kernel choose; the port drel reports is then written into mlog.conf for
// the writers of the home once it is ready. Another port must be held by the caller
// (CPortReservation).
class DrelProcess {
public:
    explicit DrelProcess(const fs::path& home, uint16_t port = 0, const std::string& extra_conf = "",
                         const char* argument = "console")
        : m_home(home), m_strExtraConf(extra_conf) {
        write_file(home / "mlog.conf", "port=" + std::to_string(port) + "\n" + extra_conf);
        m_nPort = port;
        m_pProcess = std::make_unique<corvanetest::CChildProcess>(
            std::vector<std::string>{corvanetest::kDrelProgram, "--home", home.string(), argument},
            corvanetest::ChildSetup().Output((home / "drel.out").string()).Env("TZ=UTC"));
    }
    ~DrelProcess() {
        stop();
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "---- drel's output (%s)\n%s---- drel's diagnostics\n%s", m_home.c_str(),
                         corvanetest::TailOf((m_home / "drel.out").string()).c_str(),
                         corvanetest::TailOf(diagnostic_file(m_home).string()).c_str());
    }

    // True once the collector accepts connections (false if it ended first).
    bool wait_ready() {
        return eventually(
                   [&] {
                       if (exited()) return true;
                       if (m_nPort == 0) {
                           m_nPort = static_cast<uint16_t>(
                               std::atoi(read_file(m_home / "var/run/mlogd.port").c_str()));
                           if (m_nPort == 0) return false;
                           write_file(m_home / "mlog.conf",
                                      "port=" + std::to_string(m_nPort) + "\n" + m_strExtraConf);
                       }
                       int fd = connect_loopback(m_nPort);
                       if (fd < 0) return false;
                       ::close(fd);
                       return true;
                   },
                   std::chrono::milliseconds(corvanetest::kStartMs)) &&
               !exited();
    }
    bool exited() { return !m_pProcess->Running(); }
    // Sends SIGTERM and waits (bounded, then SIGKILL); returns the raw wait status.
    int stop() { return m_pProcess->Stop(); }
    int status() const { return m_pProcess->Status(); }
    uint16_t port() const { return m_nPort; }
    pid_t pid() const { return m_pProcess->Pid(); }

private:
    fs::path m_home;
    std::string m_strExtraConf;
    std::unique_ptr<corvanetest::CChildProcess> m_pProcess;
    uint16_t m_nPort = 0;
};

// One record in the wire layout: 16-byte little-endian header, then the text.
inline std::string wire_record(uint16_t category, uint16_t code, uint32_t seconds, uint16_t ms,
                               uint32_t thread, const std::string& text, int length = -1, int stamp = -1) {
    uint16_t len = static_cast<uint16_t>(length >= 0 ? length : 16 + static_cast<int>(text.size()));
    uint16_t st = static_cast<uint16_t>(stamp >= 0 ? stamp : (ms | 0x9800));
    std::string r;
    auto u16 = [&](uint16_t v) {
        r.push_back(static_cast<char>(v & 0xFF));
        r.push_back(static_cast<char>(v >> 8));
    };
    u16(len);
    u16(code);
    u16(category);
    u16(st);
    u16(static_cast<uint16_t>(seconds & 0xFFFF));
    u16(static_cast<uint16_t>(seconds >> 16));
    u16(static_cast<uint16_t>(thread & 0xFFFF));
    u16(static_cast<uint16_t>(thread >> 16));
    return r + text;
}

inline bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the peer has closed the connection within limit.
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            char c;
            ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        limit);
}

} // namespace corvane::testing

#endif
