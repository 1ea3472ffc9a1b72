// The program CorvaneNtripCaster as a process: one caster per home directory, the graceful stop
// on SIGTERM and SIGINT, a refused port, and the restarted flag set by a command-line argument.
#include "tests/support/CasterPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvanetest::CPortReservation;

const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/caster/app/CorvaneNtripCaster";

int ListenLoopback(int port = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The log collector's stand-in: accepts the caster's log connection and discards what arrives,
// so that the logging library connects at once instead of retrying.
class CLogSink {
public:
    CLogSink() : m_fd(ListenLoopback()) {
        m_thread = std::thread([this] {
            std::vector<int> peers;
            while (!m_bStop.load()) {
                std::vector<pollfd> p{{m_fd, POLLIN, 0}};
                for (int c : peers)
                    p.push_back({c, POLLIN, 0});
                if (poll(p.data(), p.size(), 50) <= 0) continue;
                if (p[0].revents & POLLIN) {
                    int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) peers.push_back(c);
                }
                char buf[4096];
                for (size_t i = 1; i < p.size(); ++i)
                    if (p[i].revents) {
                        if (read(p[i].fd, buf, sizeof(buf)) <= 0) std::erase(peers, p[i].fd), close(p[i].fd);
                    }
            }
            for (int c : peers)
                close(c);
        });
    }
    ~CLogSink() {
        m_bStop.store(true);
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return PortOf(m_fd); }

private:
    int m_fd;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_home = m_root / "home";
        m_work = m_root / "work";
        fs::create_directories(m_home);
        fs::create_directories(m_work);
        std::ofstream(m_home / "mlog.conf") << "server=127.0.0.1\r\nport=" << m_sink.Port() << "\r\n";
    }
    void TearDown() override {
        for (pid_t pid : m_arrPids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(m_root);
    }

    // Starts the program in the working directory; its stdout goes to <root>/<name>.out, its
    // stderr to <root>/<name>.err.
    pid_t Start(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        std::string err = (m_root / (name + ".err")).string(), out = (m_root / (name + ".out")).string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, m_work.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << kProgram;
        if (rc == 0) m_arrPids.push_back(pid);
        return rc == 0 ? pid : -1;
    }
    std::string Stderr(const std::string& name) { return ReadFile(m_root / (name + ".err")); }
    // The NTRIP port a caster started as name reports on its standard output once it listens;
    // 0 when it ended or said nothing within ms.
    int ReportedPort(const std::string& name, int ms = 60000) {
        const std::string prefix = "CorvaneNtripCaster ports: ntrip=";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::string out = ReadFile(m_root / (name + ".out"));
            if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos)
                return std::atoi(out.c_str() + prefix.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // The wait status, or -1 when the process has not ended within ms.
    int WaitStatus(pid_t pid, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(m_arrPids, pid);
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // The exit code, or -1 when the process has not ended normally within ms.
    int WaitExit(pid_t pid, int ms = 60000) {
        int status = WaitStatus(pid, ms);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // True once the caster accepts on port and answers a request.
    static bool Serves(int port, int ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            int fd = Connect(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const char req[] = "GET / HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n";
            bool answered = send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) > 0;
            pollfd p{fd, POLLIN, 0};
            char c;
            answered = answered && poll(&p, 1, 20000) > 0 && recv(fd, &c, 1, 0) == 1;
            close(fd);
            return answered;
        }
        return false;
    }

    CLogSink m_sink;
    fs::path m_root, m_home, m_work;
    std::vector<pid_t> m_arrPids;
};

TEST_F(ProgramTest, SecondCasterWithTheSameHomeIsRefusedAndTheFirstStopsOnSigterm) {
    CPortReservation reserved;
    const int port = reserved.Port();
    ASSERT_GT(port, 0);
    pid_t first = Start("first", {"--home", m_home.string(), "--port", std::to_string(port)});
    ASSERT_TRUE(Serves(port)) << Stderr("first");
    EXPECT_EQ(ReportedPort("first"), port);

    pid_t second = Start("second", {"--home", m_home.string(), "--port", "0"});
    EXPECT_EQ(WaitExit(second), 1);
    EXPECT_NE(Stderr("second").find("Failed to start because another CorvaneNtripCaster is running!"),
              std::string::npos)
        << Stderr("second");
    EXPECT_TRUE(Serves(port, 5000));

    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first), 0) << Stderr("first");
    // Statistics written at the stop; the port kept for the next start.
    EXPECT_TRUE(fs::exists(m_work / "totalpas.txt"));
    EXPECT_NE(ReadFile(m_home / "CorvaneNtripCaster.ini").find("PORT=" + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(Connect(port), -1);

    // Started again without --port, the caster takes the kept one.
    pid_t again = Start("again", {"--home", m_home.string()});
    EXPECT_TRUE(Serves(port)) << Stderr("again");
    ASSERT_EQ(kill(again, SIGTERM), 0);
    EXPECT_EQ(WaitExit(again), 0) << Stderr("again");
}

// --port 0: the kernel chooses; the caster reports the port on standard output and in "ports"
// in its home (gone after the stop), and the kept port stays what it was.
TEST_F(ProgramTest, PortZeroIsReportedAndNotKept) {
    CPortReservation reserved;
    const int kept = reserved.Port();
    ASSERT_GT(kept, 0);
    std::ofstream(m_home / "CorvaneNtripCaster.ini") << "[SERVER]\nPORT=" << kept << "\n";
    std::ofstream(m_home / "ports") << "ntrip=1\n"; // left by an earlier run
    std::ofstream(m_home / "caster.ini") << "[METRICS]\nPORT=0\n"; // no metrics endpoint: only the NTRIP port

    pid_t pid = Start("caster", {"--home", m_home.string(), "--port", "0", "--no-console"});
    const int port = ReportedPort("caster");
    ASSERT_GT(port, 0) << Stderr("caster");
    EXPECT_NE(port, kept);
    EXPECT_EQ(ReadFile(m_home / "ports"), "ntrip=" + std::to_string(port) + "\n");
    EXPECT_NE(Stderr("caster").find("CorvaneNtripCaster listening on port " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_TRUE(Serves(port)) << Stderr("caster");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid), 0) << Stderr("caster");
    EXPECT_FALSE(fs::exists(m_home / "ports"));
    EXPECT_NE(ReadFile(m_home / "CorvaneNtripCaster.ini").find("PORT=" + std::to_string(kept) + "\n"),
              std::string::npos)
        << ReadFile(m_home / "CorvaneNtripCaster.ini");
}

TEST_F(ProgramTest, PortInUseFailsToStart) {
    int busy = ListenLoopback();
    ASSERT_GE(busy, 0);
    pid_t pid = Start("caster", {"--home", m_home.string(), "--port", std::to_string(PortOf(busy))});
    EXPECT_EQ(WaitExit(pid), 1);
    EXPECT_NE(Stderr("caster").find("Failed to Start!"), std::string::npos) << Stderr("caster");
    close(busy);
}

// A fatal signal: the crash report is written to the dump file in the home directory and the
// statistics are flushed, then the signal takes its default course.
TEST_F(ProgramTest, CrashWritesReportAndStatistics) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // inherited: the default action leaves no core file
    pid_t pid = Start("caster", {"--home", m_home.string(), "--port", "0"});
    ASSERT_TRUE(Serves(ReportedPort("caster"))) << Stderr("caster");
    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    int status = WaitStatus(pid);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(ReadFile(m_home / "CorvaneNtripCaster.dmp").rfind("CorvaneNtripCaster crash: ", 0), 0u);
    EXPECT_TRUE(fs::exists(m_work / "totalpas.txt"));
}

// A source left online by an earlier run is closed at the last flush time, or at the start time
// when the caster was restarted (any argument).
TEST_F(ProgramTest, ArgumentSetsTheRestartedFlag) {
    struct Case {
        const char* m_szName;
        std::vector<std::string> m_extra;
        int m_nSignal;
        bool m_bRestarted;
    };
    const Case cases[] = {
        {"NoArgument", {}, SIGTERM, false},
        {"Argument", {"restarted"}, SIGINT, true},
    };
    const int64_t flushTime = 1700000000;
    for (const Case& c : cases) {
        std::ofstream(m_work / "totalpas.txt", std::ios::trunc)
            << "#flushtime=" << flushTime << "\r\n"
            << "alice@KEY12345,MP@KEY12345,1690000000,1699990000,0,0,0,0,0,0.0,0.0,0.0,2,0,0\r\n";
        int64_t started = int64_t(time(nullptr));
        std::vector<std::string> args{"--home", m_home.string(), "--port", "0"};
        args.insert(args.end(), c.m_extra.begin(), c.m_extra.end());
        pid_t pid = Start(c.m_szName, args);
        ASSERT_TRUE(Serves(ReportedPort(c.m_szName))) << c.m_szName << ": " << Stderr(c.m_szName);
        ASSERT_EQ(kill(pid, c.m_nSignal), 0);
        ASSERT_EQ(WaitExit(pid), 0) << c.m_szName << ": " << Stderr(c.m_szName);

        std::string text = ReadFile(m_work / "totalpas.txt");
        size_t at = text.find("alice@KEY12345,MP@KEY12345,");
        ASSERT_NE(at, std::string::npos) << text;
        std::vector<std::string> fields;
        std::stringstream line(text.substr(at, text.find('\r', at) - at));
        for (std::string f; std::getline(line, f, ',');)
            fields.push_back(f);
        ASSERT_GT(fields.size(), 4u) << text;
        int64_t end = std::stoll(fields[4]);
        if (c.m_bRestarted)
            EXPECT_GE(end, started) << c.m_szName;
        else
            EXPECT_EQ(end, flushTime) << c.m_szName;
    }
}

} // namespace
