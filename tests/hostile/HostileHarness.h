// Shared pieces of the hostile-client tests: the real CorvaneNtripCaster in a temporary home
// (CCasterProcess, optionally under a descriptor limit, with a caster.ini of the test's choosing)
// whose log sink keeps what the caster logs, loopback peers that can bind to any
// 127.0.0.0/8 address, and a legitimate source and rover whose stream is checked byte for byte
// while an attack runs.
#ifndef CORVANE_TESTS_HOSTILE_HOSTILEHARNESS_H
#define CORVANE_TESTS_HOSTILE_HOSTILEHARNESS_H

#include "caster/accounts/AccountKey.h"
#include "tests/support/CasterProcess.h"
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

using corvanetest::WaitUntil;

// Sanitizer builds keep freed memory in quarantine: resident-memory bounds mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using corvanetest::FileText;
using corvanetest::ReadData;

// Raises this process's descriptor limit: the attacks hold more than a thousand connections.
inline void RaiseOwnLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// True when this machine can use ::1 (IPv6 tests skip without it).
inline bool Ipv6LoopbackUsable() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A TCP connection to 127.0.0.1:port from bindAddr (any 127.0.0.0/8 address), or to [::1]:port
// when bindAddr is "::1"; -1 on failure.
inline int ConnectFrom(int port, const std::string& bindAddr = "127.0.0.1") {
    const bool v6 = bindAddr == "::1";
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (v6) {
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(uint16_t(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, bindAddr.c_str(), &a.sin_addr) != 1 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking loopback peer bound to a chosen address.
class CPeer {
public:
    explicit CPeer(int port, const std::string& bindAddr = "127.0.0.1") : m_fd(ConnectFrom(port, bindAddr)) {}
    ~CPeer() { Close(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    bool Ok() const { return m_fd >= 0; }
    bool Send(const std::string& s) {
        size_t done = 0;
        while (m_fd >= 0 && done < s.size()) {
            ssize_t n = send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return m_fd >= 0;
    }
    // Reads until pred(text) holds, the peer closes or ms pass; everything read.
    template <class Pred> std::string ReadWhile(Pred done, int ms) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[65536];
        while (m_fd >= 0 && !done(out)) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_bClosed = true;
                break;
            }
            out.append(buf, size_t(n));
        }
        return out;
    }
    std::string Read(size_t n, int ms = 20000) {
        return ReadWhile([n](const std::string& s) { return s.size() >= n; }, ms);
    }
    std::string ReadLine(int ms = 20000) {
        std::string s =
            ReadWhile([](const std::string& t) { return t.find("\r\n") != std::string::npos; }, ms);
        return s.substr(0, s.find("\r\n"));
    }
    std::string ReadAll(int ms = 20000) {
        return ReadWhile([](const std::string&) { return false; }, ms);
    }
    // True when the caster closes the connection within ms.
    bool WaitClosed(int ms) {
        ReadAll(ms);
        return m_bClosed;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_bClosed = false;
};

inline std::string Basic(const std::string& user, const std::string& key) {
    return "Authorization: Basic " + Base64Encode(user + ":" + key) + "\r\n";
}

inline std::string RoverGet(const std::string& user, const std::string& key, const std::string& mount) {
    return "GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP hostile-test\r\n" + Basic(user, key) + "\r\n";
}

inline std::string SourceV1(const std::string& user, const std::string& key, const std::string& mount,
                            const std::string& extra = "") {
    return "SOURCE " + user + "@" + key + " /" + mount + "\r\n" + extra +
           "Source-Agent: NTRIP hostile-test\r\n\r\n";
}

inline const char* kUser = "alice";
inline const char* kKey = "ALICEKEY";

// Streams a recorded station stream from a source to rovers and checks every byte. The pieces
// go one at a time: each is sent once every rover has all earlier ones, so no rover's buffer
// ever fills however slow the machine, and any loss or change shows.
class CLegitStream {
public:
    CLegitStream(int port, const std::string& mount) : m_nPort(port), m_strMount(mount) {
        m_strData = ReadData("str17_msm7_1006_500s.rtcm3");
    }
    ~CLegitStream() { Stop(); }

    // The source (from 127.0.0.1) and a first rover (from roverAddr) are admitted.
    ::testing::AssertionResult Begin(const std::string& roverAddr = "127.0.0.2") {
        m_pSource = std::make_unique<CPeer>(m_nPort);
        if (!m_pSource->Send(SourceV1(kUser, kKey, m_strMount)))
            return ::testing::AssertionFailure() << "source not sent";
        std::string reply = m_pSource->ReadLine(20000);
        if (reply != "ICY 200 OK") return ::testing::AssertionFailure() << "source got \"" << reply << "\"";
        return AddRover(roverAddr);
    }
    // Another rover joins (between pieces).
    ::testing::AssertionResult AddRover(const std::string& addr) {
        std::lock_guard<std::mutex> g(m_lock);
        auto r = std::make_unique<CPeer>(m_nPort, addr);
        if (!r->Send(RoverGet(kUser, kKey, m_strMount)))
            return ::testing::AssertionFailure() << "rover not sent";
        std::string reply = r->Read(12, 20000);
        if (reply != "ICY 200 OK\r\n")
            return ::testing::AssertionFailure() << "rover got \"" << reply << "\"";
        // The caster attaches the rover once its reply is queued; let that settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_arrRovers.push_back(std::move(r));
        return ::testing::AssertionSuccess();
    }
    // Runs the stream on a thread of its own until Stop.
    void Run() {
        m_thread = std::thread([this] {
            size_t at = 0;
            while (!m_bStop.load() && m_strError.empty()) {
                std::string piece = m_strData.substr(at % m_strData.size(), 400);
                at += piece.size();
                std::lock_guard<std::mutex> g(m_lock);
                if (!m_pSource->Send(piece)) {
                    m_strError = "the source's send failed";
                    break;
                }
                for (size_t i = 0; i < m_arrRovers.size(); ++i) {
                    std::string got = m_arrRovers[i]->Read(piece.size(), 20000);
                    if (got != piece) {
                        m_strError = "rover " + std::to_string(i) + " got " + std::to_string(got.size()) +
                                     " bytes that differ from the " + std::to_string(piece.size()) + " sent";
                        break;
                    }
                }
                ++m_nPieces;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void Stop() {
        m_bStop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    // Pieces every rover got whole so far, and the first fault.
    uint64_t Pieces() const { return m_nPieces.load(); }
    std::string Error() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_strError;
    }
    // True once n more pieces went through without a fault.
    bool Flows(uint64_t n = 10, int ms = 20000) {
        uint64_t from = Pieces();
        return WaitUntil([&] { return Pieces() >= from + n || !Error().empty(); }, ms) && Error().empty();
    }

private:
    int m_nPort;
    std::string m_strMount;
    std::string m_strData;
    std::mutex m_lock; // the peers and m_strError
    std::unique_ptr<CPeer> m_pSource;
    std::vector<std::unique_ptr<CPeer>> m_arrRovers;
    std::string m_strError;
    std::atomic<uint64_t> m_nPieces{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The real caster in a temporary home that is also its working directory (account alice).
class CasterFixture : public ::testing::Test {
protected:
    // caster.ini text, descriptor limit (0: inherited) and lic.dat lines besides alice's of the
    // caster the test starts.
    void StartCaster(const std::string& ini = "", long nofile = 0, const std::string& moreAccounts = "") {
        RaiseOwnLimit();
        m_caster.WriteHome("lic.dat", "00001 alice ALICEKEY x 0 0 0 a\r\n" + moreAccounts);
        if (!ini.empty()) m_caster.WriteHome("caster.ini", ini);
        if (m_bConsole) {
            ASSERT_TRUE(m_caster.SetConsolePassword(kConsolePassword));
        }
        ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Console(m_bConsole).NoFile(nofile)));
        m_nPort = m_caster.Port();
        m_nConsolePort = m_caster.ConsolePort();
        m_pid = m_caster.Pid();
    }
    // SIGTERM: the caster stops gracefully and writes its statistics. Its exit status.
    int StopCaster() {
        int status = m_caster.Stop();
        m_pid = -1;
        return status;
    }
    void TearDown() override { StopCaster(); }
    bool Alive() { return m_caster.Running(); }
    // Resident memory of the caster in KiB.
    long RssKiB() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }
    bool Logged(const std::string& text, size_t n = 1, int ms = 20000) { return m_log.Logged(text, n, ms); }

    // Set before StartCaster: the caster runs its operator console (password kConsolePassword)
    // on a port of the kernel's choice, m_nConsolePort.
    static constexpr const char* kConsolePassword = "hostile-console-password";
    bool m_bConsole = false;
    int m_nConsolePort = 0;

    corvanetest::CCasterProcess m_caster{"hostile"};
    corvanetest::CLogSink& m_log = m_caster.Log();
    const std::string m_strHome = m_caster.Home();
    int m_nPort = 0;
    pid_t m_pid = -1;
};

} // namespace hostile

#endif
