// The program CorvaneNtripCaster as a process: one caster per home directory, the graceful stop
// on SIGTERM and SIGINT, a refused port, and the restarted flag set by a command-line argument.
#include "tests/support/CasterProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

namespace {

namespace fs = std::filesystem;
using corvanetest::CPortReservation;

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

std::string ReadFile(const fs::path& path) {
    return corvanetest::FileText(path.string());
}

class ProgramTest : public ::testing::Test {
protected:
    void TearDown() override { m_caster.Stop(); }

    // The NTRIP port the caster's last start reports on its standard output once it listens; 0
    // when it ended or said nothing within ms.
    int ReportedPort(int ms = corvanetest::kStartMs) {
        const std::string prefix = "CorvaneNtripCaster ports: ntrip=";
        int port = 0;
        corvanetest::WaitUntil(
            [&] {
                std::string out = ReadFile(m_caster.Stdout());
                if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos)
                    port = std::atoi(out.c_str() + prefix.size());
                return port > 0;
            },
            ms);
        return port;
    }
    std::string Stderr() const { return ReadFile(m_caster.Stderr()); }

    // True once the caster accepts on port and answers a request.
    static bool Serves(int port, int ms = corvanetest::kStartMs) {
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

    // Home and working directory apart, as in an installation.
    corvanetest::CCasterProcess m_caster{"program", true};
    const fs::path m_root = m_caster.Root(), m_home = m_caster.Home(), m_work = m_caster.WorkDir();
};

TEST_F(ProgramTest, SecondCasterWithTheSameHomeIsRefusedAndTheFirstStopsOnSigterm) {
    CPortReservation reserved;
    const int port = reserved.Port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Port(port)));
    ASSERT_TRUE(Serves(port)) << Stderr();
    EXPECT_EQ(ReportedPort(), port);

    const std::string secondErr = (m_root / "second.err").string();
    corvanetest::CChildProcess second({corvanetest::kCasterProgram, "--home", m_home.string(), "--port", "0"},
                                      corvanetest::ChildSetup().Cwd(m_work.string()).Output(secondErr));
    EXPECT_EQ(second.WaitExit(), 1);
    EXPECT_NE(ReadFile(secondErr).find("Failed to start because another CorvaneNtripCaster is running!"),
              std::string::npos)
        << ReadFile(secondErr);
    EXPECT_TRUE(Serves(port, 5000));

    const int first = m_caster.Stop();
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << first << Stderr();
    // Statistics written at the stop; the port kept for the next start.
    EXPECT_TRUE(fs::exists(m_work / "totalpas.txt"));
    EXPECT_NE(ReadFile(m_home / "CorvaneNtripCaster.ini").find("PORT=" + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(Connect(port), -1);

    // Started again without --port, the caster takes the kept one.
    ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Port(-1)));
    EXPECT_TRUE(Serves(port)) << Stderr();
    const int again = m_caster.Stop();
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << Stderr();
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

    ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().MetricsPort(-1).Args({"--no-console"})));
    const int port = ReportedPort();
    ASSERT_GT(port, 0) << Stderr();
    EXPECT_EQ(port, m_caster.Port());
    EXPECT_NE(port, kept);
    EXPECT_EQ(ReadFile(m_home / "ports"), "ntrip=" + std::to_string(port) + "\n");
    EXPECT_NE(Stderr().find("CorvaneNtripCaster listening on port " + std::to_string(port) + "\n"),
              std::string::npos);
    EXPECT_TRUE(Serves(port)) << Stderr();

    const int status = m_caster.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Stderr();
    EXPECT_FALSE(fs::exists(m_home / "ports"));
    EXPECT_NE(ReadFile(m_home / "CorvaneNtripCaster.ini").find("PORT=" + std::to_string(kept) + "\n"),
              std::string::npos)
        << ReadFile(m_home / "CorvaneNtripCaster.ini");
}

TEST_F(ProgramTest, PortInUseFailsToStart) {
    int busy = ListenLoopback();
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Port(PortOf(busy)).NoWait()));
    EXPECT_EQ(m_caster.Process()->WaitExit(), 1);
    EXPECT_NE(Stderr().find("Failed to Start!"), std::string::npos) << Stderr();
    close(busy);
}

// A fatal signal: the crash report is written to the dump file in the home directory and the
// statistics are flushed, then the signal takes its default course.
TEST_F(ProgramTest, CrashWritesReportAndStatistics) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // inherited: the default action leaves no core file
    ASSERT_TRUE(m_caster.Start());
    ASSERT_TRUE(Serves(m_caster.Port())) << Stderr();
    int status = m_caster.Stop(SIGSEGV);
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
        ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().Args(c.m_extra))) << c.m_szName;
        ASSERT_TRUE(Serves(m_caster.Port())) << c.m_szName << ": " << Stderr();
        const int status = m_caster.Stop(c.m_nSignal);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.m_szName << ": " << status << Stderr();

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
