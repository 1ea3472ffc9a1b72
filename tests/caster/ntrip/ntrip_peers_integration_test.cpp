// The real CorvaneNtripCaster program with real NTRIP peers: str2str as an NTRIP 1.0 source and
// as an NTRIP 1.0 client, curl as an NTRIP 2.0 client of a source that uploads with chunked
// transfer coding. Each client's output must equal the recorded stream the source sent.
//
// The caster runs in a temporary home (also its working directory, which holds the accounts);
// its log goes to a collector socket owned by the test, which both drains it and watches it for
// the admission lines that tell when a source or client is in place.
#include "NtripHarness.h"
#include "tests/support/CasterPorts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

using namespace ntriptest;

namespace {

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A child process with its stdout and stderr in a file and, optionally, its stdin on a pipe.
class CProcess {
public:
    CProcess(std::vector<std::string> argv, const std::string& cwd, const std::string& output,
             bool pipeStdin) {
        int fds[2] = {-1, -1};
        if (pipeStdin && pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = pipeStdin ? fds[0] : open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pipeStdin) {
            close(fds[0]);
            m_nStdin = fds[1];
        }
    }
    ~CProcess() { Stop(); }
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_nStatus = status;
            return false;
        }
        return true;
    }
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_nStdin, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Waits up to ms for the process to end by itself; its exit status, or -1.
    int Wait(int ms) {
        WaitUntil([&] { return !Running(); }, ms);
        return m_pid < 0 && WIFEXITED(m_nStatus) ? WEXITSTATUS(m_nStatus) : -1;
    }
    void Stop() {
        if (m_nStdin >= 0) close(m_nStdin);
        m_nStdin = -1;
        if (!Running()) return;
        kill(m_pid, SIGTERM);
        if (!WaitUntil([&] { return !Running(); }, 10000)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_nStdin = -1;
    int m_nStatus = 0;
};

// The log collector of the caster under test: accepts its connections and keeps what arrives.
class CLogSink {
public:
    CLogSink() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, 8);
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_nPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CLogSink() {
        m_bStop.store(true);
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_nPort; }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (size_t at = m_strData.find(text); at != std::string::npos; at = m_strData.find(text, at + 1))
            ++n;
        return n;
    }

private:
    void Run() {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        while (!m_bStop.load()) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_strData.append(buf, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
            if (fds[0].revents & POLLIN) {
                int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
            std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
        }
        for (size_t i = 1; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    int m_listen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::string m_strData;
    std::thread m_thread;
};

const std::string kCaster = std::string(CORVANE_BINARY_DIR) + "/caster/app/CorvaneNtripCaster";
const std::string kStr2str = "/usr/bin/str2str";
const std::string kCurl = "/usr/bin/curl";

class CasterProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Executable(kCaster)) << kCaster;
        char tmpl[] = "/tmp/corvane-peers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_strHome = tmpl;
        std::ofstream(m_strHome + "/lic.dat") << "00001 alice ALICEKEY x 0 0 0 a\r\n";
        std::ofstream(m_strHome + "/mlog.conf") << "server=127.0.0.1\nport=" << m_log.Port() << "\n";
        // The kernel chooses the port; the caster names it in its home once it listens.
        auto p = std::make_unique<CProcess>(std::vector<std::string>{kCaster, "--home", m_strHome, "--port", "0"},
                                            m_strHome, m_strHome + "/caster.out", false);
        WaitUntil([&] { return !p->Running() || corvanetest::ReportedPort(m_strHome) > 0; }, 30000);
        m_nPort = corvanetest::ReportedPort(m_strHome);
        if (m_nPort > 0 && p->Running() && Accepts()) m_pCaster = std::move(p);
        ASSERT_TRUE(m_pCaster) << FileText(m_strHome + "/caster.out");
    }
    void TearDown() override {
        m_arrPeers.clear();
        m_pCaster.reset();
        std::filesystem::remove_all(m_strHome);
    }
    bool Accepts() {
        CPeer p(m_nPort);
        return p.Ok();
    }
    CProcess* Spawn(std::vector<std::string> argv, const std::string& output, bool pipeStdin = false) {
        m_arrPeers.push_back(
            std::make_unique<CProcess>(std::move(argv), m_strHome, m_strHome + "/" + output, pipeStdin));
        return m_arrPeers.back().get();
    }
    // Waits until the caster has logged text n times.
    bool Logged(const std::string& text, size_t n = 1) {
        return WaitUntil([&] { return m_log.Count(text) >= n; }, 30000);
    }

    CLogSink m_log;
    std::string m_strHome;
    int m_nPort = 0;
    std::unique_ptr<CProcess> m_pCaster;
    std::vector<std::unique_ptr<CProcess>> m_arrPeers;
};

// The first bytes of a recorded station stream, sent in pieces of kPiece bytes. The caster
// writes a piece at the start of a client's buffer only when all earlier sends to it have been
// completed, so each piece goes only once the client has everything before it, and a moment
// later: the client's buffer never fills up, however busy the machine.
const size_t kStreamBytes = 60000;
const size_t kPiece = 500;

} // namespace

TEST_F(CasterProcess, Str2strSourceAndClientByteExact) {
    if (!Executable(kStr2str)) GTEST_SKIP() << "str2str is not installed";
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3").substr(0, kStreamBytes);
    ASSERT_EQ(data.size(), kStreamBytes);
    const std::string port = std::to_string(m_nPort);

    // NTRIP 1.0 source reading the stream from its standard input.
    CProcess* source =
        Spawn({kStr2str, "-out", "ntrips://:alice@ALICEKEY@127.0.0.1:" + port + "/MP1:STRTEXT"}, "source.log",
              true);
    ASSERT_TRUE(Logged("NtripServer MP1(alice) was connected")) << FileText(m_strHome + "/source.log");

    // Its announced STR text is listed as it came.
    {
        CPeer p(m_nPort);
        ASSERT_TRUE(p.Send(ClientGet("alice", "ALICEKEY", "")));
        EXPECT_NE(p.ReadAll().find("\r\n\r\nSTR;STRTEXT\r\nENDSOURCETABLE\r\n"), std::string::npos);
    }

    const std::string out = m_strHome + "/client.rtcm";
    Spawn({kStr2str, "-in", "ntrip://alice:ALICEKEY@127.0.0.1:" + port + "/MP1", "-out", "file://" + out},
          "client.log");
    ASSERT_TRUE(Logged("NtripClient MP1(alice) was connected.")) << FileText(m_strHome + "/client.log");

    for (size_t at = 0; at < data.size(); at += kPiece) {
        ASSERT_TRUE(source->Write(data.substr(at, kPiece)));
        size_t want = std::min(data.size(), at + kPiece);
        ASSERT_TRUE(WaitUntil([&] { return size_t(FileSize(out)) >= want; }, 20000))
            << "client has " << FileSize(out) << " of " << want << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(FileText(out) == data) << "the client's output differs from the stream sent";
}

TEST_F(CasterProcess, Ntrip2ChunkedSourceAndClientsByteExact) {
    const std::string data = ReadData("two_stations_legacy_msm_switch.rtcm3").substr(0, kStreamBytes);
    ASSERT_EQ(data.size(), kStreamBytes);

    CPeer source(m_nPort);
    ASSERT_TRUE(source.Send(SourceV2("alice", "ALICEKEY", "MP2", true)));
    ASSERT_EQ(MaskDate(source.ReadUntil("\r\n\r\n")), kSourceV2Ok);

    // A client that reads the raw stream, chunk framing included.
    CPeer raw(m_nPort);
    ASSERT_TRUE(raw.Send(ClientGet("alice", "ALICEKEY", "MP2", 2)));
    ASSERT_EQ(MaskDate(raw.ReadUntil("\r\n\r\n")), ClientV2Ok(true));
    ASSERT_TRUE(Logged("NtripClient MP2(alice) was connected."));

    // A real HTTP client that undoes the chunked coding.
    const bool curl = Executable(kCurl);
    const std::string out = m_strHome + "/curl.out";
    CProcess* client = nullptr;
    if (curl) {
        client = Spawn({kCurl, "-sSN", "-o", out, "-D", m_strHome + "/curl.head", "-H",
                        "Ntrip-Version: Ntrip/2.0", "-A", "NTRIP curl", "-u", "alice:ALICEKEY",
                        "http://127.0.0.1:" + std::to_string(m_nPort) + "/MP2"},
                       "curl.log");
        ASSERT_TRUE(Logged("NtripClient MP2(alice) was connected.", 2)) << FileText(m_strHome + "/curl.log");
    }

    std::string sent, got;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        std::string piece = data.substr(at, kPiece);
        char head[16];
        snprintf(head, sizeof(head), "%zx\r\n", piece.size());
        std::string chunk = head + piece + "\r\n";
        ASSERT_TRUE(source.Send(chunk));
        sent += chunk;
        got += raw.Read(chunk.size());
        ASSERT_EQ(got.size(), sent.size());
        if (curl) {
            size_t want = std::min(data.size(), at + kPiece);
            ASSERT_TRUE(WaitUntil([&] { return size_t(FileSize(out)) >= want; }, 20000))
                << "curl has " << FileSize(out) << " of " << want << " bytes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(got == sent) << "the raw client's stream differs from the chunks sent";
    if (!curl) GTEST_SKIP() << "curl is not installed; the decoded stream was not checked";

    // The last chunk ends the body: curl finishes cleanly with the whole stream.
    ASSERT_TRUE(source.Send("0\r\n\r\n"));
    EXPECT_EQ(client->Wait(20000), 0) << FileText(m_strHome + "/curl.log");
    EXPECT_NE(FileText(m_strHome + "/curl.head").find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_TRUE(FileText(out) == data) << "curl's output differs from the stream sent";
}
