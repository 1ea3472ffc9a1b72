// Shared pieces of the relay tests that run the real CorvaneNtripCaster: child processes, a log
// collector stand-in that keeps what the caster logs, a caster process in a temporary home (also
// its working directory, which holds the accounts and relaymnt.dat), the relay file line, a
// remote caster played by the test (a listening socket whose connections the test drives), and
// the check that a relay client's stream is a tail of what the upstream sent.
//
// Threads: everything runs on the test's thread except CLogSink, whose own thread accepts and
// drains the caster's log connections; its text is guarded by its mutex.
#ifndef CORVANE_TESTS_RELAY_RELAYPEERS_H
#define CORVANE_TESTS_RELAY_RELAYPEERS_H

#include "tests/support/CasterPorts.h"
#include "tests/support/LoopbackPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

using corvanetest::CPeer;
using corvanetest::CPortReservation;
using corvanetest::WaitUntil;

inline const std::string kCaster = std::string(CORVANE_BINARY_DIR) + "/caster/app/CorvaneNtripCaster";
inline const std::string kStr2str = "/usr/bin/str2str";

// Accounts of both casters.
inline const std::string kAccounts = "00001 alice ALICEKEY x 0 0 0 a\r\n"
                                     "00002 bob BOBKEY01 x 0 0 0 b\r\n";

inline bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadData(const std::string& name) {
    return FileText(std::string(CORVANE_DATA_DIR) + "/" + name);
}

inline int ListenLoopback(int port = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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

inline int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One line of relaymnt.dat (file order of the fields, TAB separated, CR LF).
struct RelayLine {
    std::string strHost = "127.0.0.1";
    int nPort = 0;
    std::string strUser;
    std::string strPassword;
    std::string strMount;
    std::string strRelayMount;
    std::string strLat;
    std::string strLng;
    std::string strHeight;
    std::string strFrequency;

    std::string Text() const {
        return "1700000000\t" + strHost + "\t" + std::to_string(nPort) + "\t" + strUser + "\t" + strPassword +
               "\t" + strMount + "\t" + strRelayMount + "\t" + strLat + "\t" + strLng + "\t" + strHeight +
               "\t" + strFrequency + "\t0\t0\t\t\r\n";
    }
};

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
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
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
    void CloseInput() {
        if (m_nStdin >= 0) close(m_nStdin);
        m_nStdin = -1;
    }
    // SIGTERM (the caster's graceful stop), SIGKILL when it has not ended within 10 s.
    void Stop() {
        CloseInput();
        if (!Running()) return;
        kill(m_pid, SIGTERM);
        if (!WaitUntil([&] { return !Running(); }, 10000)) Kill();
    }
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_nStdin = -1;
};

// The log collector of a caster under test: accepts its connections and keeps what arrives.
class CLogSink {
public:
    CLogSink() : m_listen(ListenLoopback()) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CLogSink() {
        m_bStop.store(true);
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return PortOf(m_listen); }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (size_t at = m_strData.find(text); at != std::string::npos; at = m_strData.find(text, at + 1))
            ++n;
        return n;
    }
    // The printable part of everything logged, for failure messages.
    std::string Text() {
        std::lock_guard<std::mutex> g(m_lock);
        std::string out;
        for (char c : m_strData)
            if (c == '\n' || (c >= ' ' && c < 127)) out += c;
        return out;
    }
    bool Logged(const std::string& text, size_t n = 1, int ms = 20000) {
        return WaitUntil([&] { return Count(text) >= n; }, ms);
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
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::string m_strData;
    std::thread m_thread;
};

// One CorvaneNtripCaster in its own temporary home, logging to its own sink.
class CCaster {
public:
    // relays: the content of relaymnt.dat (empty: no file).
    explicit CCaster(const std::string& name, const std::string& relays = "") {
        std::string tmpl = "/tmp/corvane-relay-" + name + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) return;
        m_strHome = tmpl;
        std::ofstream(m_strHome + "/lic.dat") << kAccounts;
        std::ofstream(m_strHome + "/mlog.conf") << "server=127.0.0.1\nport=" << m_log.Port() << "\n";
        if (!relays.empty()) std::ofstream(m_strHome + "/relaymnt.dat", std::ios::binary) << relays;
    }
    ~CCaster() {
        m_pProcess.reset();
        if (!m_strHome.empty()) std::filesystem::remove_all(m_strHome);
    }
    CCaster(const CCaster&) = delete;
    CCaster& operator=(const CCaster&) = delete;

    // Sets the operator console's password, so that the next Start opens the console on a port
    // the kernel chooses (ConsolePort).
    bool EnableConsole(const std::string& password) {
        CProcess set({kCaster, "--home", m_strHome, "--set-console-password"}, m_strHome,
                     m_strHome + "/password.out", true);
        if (!set.Write(password + "\n")) return false;
        set.CloseInput();
        if (!WaitUntil([&] { return !set.Running(); }, 60000)) return false;
        m_bConsole = true;
        return true;
    }
    // The console's port once the program has printed it, else 0.
    int ConsolePort() const {
        const std::string marker = "Operator console: http://127.0.0.1:";
        const std::string out = Output();
        size_t at = out.find(marker);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
    }

    // Starts the program and waits until it accepts connections. port 0: the kernel chooses and
    // the program reports it; another port must be held by the caller (CPortReservation).
    bool Start(int port = 0) {
        // A killed run leaves its report behind; only the new one counts.
        std::filesystem::remove(m_strHome + "/ports");
        std::vector<std::string> argv{kCaster, "--home", m_strHome, "--port", std::to_string(port)};
        if (m_bConsole) argv.insert(argv.end(), {"--console-port", "0"});
        auto p = std::make_unique<CProcess>(argv, m_strHome, m_strHome + "/caster.out", false);
        WaitUntil([&] { return !p->Running() || corvanetest::ReportedPort(m_strHome) > 0; }, 30000);
        m_nPort = corvanetest::ReportedPort(m_strHome);
        if (m_nPort > 0 && p->Running() && CPeer(m_nPort).Ok()) m_pProcess = std::move(p);
        return m_pProcess != nullptr;
    }
    void Stop() { m_pProcess.reset(); }
    void Kill() {
        if (m_pProcess) m_pProcess->Kill();
        m_pProcess.reset();
    }

    int Port() const { return m_nPort; }
    const std::string& Home() const { return m_strHome; }
    std::string Output() const { return FileText(m_strHome + "/caster.out"); }
    CLogSink& Log() { return m_log; }

private:
    CLogSink m_log;
    std::string m_strHome;
    int m_nPort = 0;
    bool m_bConsole = false;
    std::unique_ptr<CProcess> m_pProcess;
};

// One NTRIP 1.0 client request for path at a caster: the client when the caster answers
// "ICY 200 OK", else null (a mountpoint that is not published yet is answered with a source
// table).
inline std::unique_ptr<CPeer> TryAttach(int port, const std::string& authorization, const std::string& path) {
    auto p = std::make_unique<CPeer>(port);
    if (!p->Ok() ||
        !p->Send("GET /" + path + " HTTP/1.0\r\nUser-Agent: NTRIP test/1.0\r\n" + authorization + "\r\n"))
        return nullptr;
    if (p->Read(12, 5000) != "ICY 200 OK\r\n") return nullptr;
    return p;
}

// TryAttach again and again for at most ms.
inline std::unique_ptr<CPeer> AttachClient(int port, const std::string& authorization,
                                           const std::string& path, int ms = 20000) {
    std::unique_ptr<CPeer> got;
    WaitUntil(
        [&] {
            if (!got) got = TryAttach(port, authorization, path);
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return got != nullptr;
        },
        ms);
    return got;
}

// Authorization lines of the test's accounts (Base64 of "user:password").
inline const std::string kAuthAlice = "Authorization: Basic YWxpY2U6QUxJQ0VLRVk=\r\n";
inline const std::string kAuthRelay = "Authorization: Basic cmVsYXk6c2VjcmV0\r\n"; // relay:secret
inline const std::string kAuthEmpty = "Authorization: Basic Og==\r\n";             // ":"

// Whether got is what a client that joined a stream late receives: the bytes sent from some
// piece boundary on, starting no later than piece first (the first piece sent after the client
// was attached). sent holds every piece, ends the offsets where each piece ends.
inline ::testing::AssertionResult TailFromPiece(const std::string& got, const std::string& sent,
                                                const std::vector<size_t>& ends, size_t first) {
    if (got.size() > sent.size()) return ::testing::AssertionFailure() << "more bytes than sent";
    const size_t from = sent.size() - got.size();
    if (sent.compare(from, std::string::npos, got) != 0)
        return ::testing::AssertionFailure()
               << "the " << got.size() << " bytes received differ from the last " << got.size()
               << " bytes sent";
    const size_t limit = first == 0 ? 0 : ends[first - 1];
    bool boundary = from == 0;
    for (size_t e : ends)
        boundary = boundary || e == from;
    if (!boundary || from > limit)
        return ::testing::AssertionFailure() << "the stream starts at byte " << from
                                             << ", not at a piece boundary at or before byte " << limit;
    return ::testing::AssertionSuccess();
}

// One connection accepted by the remote caster that the test plays.
class CConn {
public:
    explicit CConn(int fd) : m_fd(fd) {}
    ~CConn() {
        if (m_fd >= 0) close(m_fd);
    }
    CConn(const CConn&) = delete;
    CConn& operator=(const CConn&) = delete;

    bool Send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t r = send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    }
    // Everything that arrives within ms, or until the text holds pattern (when not empty) or the
    // peer closes.
    std::string Read(int ms, const std::string& pattern = "") {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pattern.empty() || out.find(pattern) == std::string::npos) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[4096];
            ssize_t r = recv(m_fd, buf, sizeof(buf), 0);
            if (r <= 0) {
                m_bClosed = true;
                break;
            }
            out.append(buf, size_t(r));
        }
        return out;
    }
    bool Closed() const { return m_bClosed; }
    // Ends the connection with a reset instead of a close.
    void Reset() {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_bClosed = false;
};

// The remote caster played by the test: a listening socket whose connections the test accepts
// and drives itself.
class CFakeRemote {
public:
    CFakeRemote() : m_listen(ListenLoopback()) {}
    ~CFakeRemote() {
        if (m_listen >= 0) close(m_listen);
    }
    CFakeRemote(const CFakeRemote&) = delete;
    CFakeRemote& operator=(const CFakeRemote&) = delete;

    int Port() const { return PortOf(m_listen); }
    // Whether a connection waits to be accepted.
    bool Pending() const {
        pollfd p{m_listen, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // The next connection, or null after ms.
    std::unique_ptr<CConn> Accept(int ms = 20000) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return nullptr;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<CConn>(fd);
    }

private:
    int m_listen;
};

// The operator console of a caster under test, as its page drives it: a login, then actions
// (POST with the console's header) and the relay list.
class CConsole {
public:
    explicit CConsole(int port) : m_nPort(port) {}

    bool Login(const std::string& password) {
        std::string reply = _Request("POST", "/api/login", "{\"password\":\"" + password + "\"}");
        const std::string marker = "Set-Cookie: ";
        size_t at = reply.find(marker);
        if (reply.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return false;
        at += marker.size();
        m_strCookie = reply.substr(at, reply.find(';', at) - at);
        return true;
    }
    // The reply's body.
    std::string Action(const std::string& json) { return _Body(_Request("POST", "/api/action", json)); }
    // The Status column of the relay list's row key ("" when there is none). The list is the
    // relay window's: it is filled when the window opens and follows the status notifications.
    std::string RelayStatus(const std::string& key) {
        const std::string body = _Body(_Request("GET", "/api/relay", ""));
        // Rows are arrays of strings in column order: Index, Status, ..., the key in column 7.
        size_t rows = body.find("\"rows\":");
        for (size_t at = body.find('[', rows == std::string::npos ? body.size() : rows + 7);
             at != std::string::npos && at + 1 < body.size() && body[at + 1] == '[';) {
            ++at;
            std::vector<std::string> cells;
            while (at < body.size() && body[at] != ']') {
                size_t open = body.find('"', at);
                size_t close = open + 1;
                std::string cell;
                for (; close < body.size() && body[close] != '"'; ++close) {
                    if (body[close] == '\\') ++close;
                    cell += body[close];
                }
                cells.push_back(cell);
                at = close + 1;
                if (at < body.size() && body[at] == ',') ++at;
            }
            if (cells.size() > 7 && cells[7] == key) return cells[1];
            at = at + 1 < body.size() && body[at + 1] == ',' ? at + 1 : std::string::npos;
        }
        return "";
    }

private:
    std::string _Request(const std::string& method, const std::string& path, const std::string& body) {
        CPeer p(m_nPort);
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!m_strCookie.empty()) request += "Cookie: " + m_strCookie + "\r\n";
        if (method == "POST")
            request += "X-Corvane-Console: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        if (!p.Ok() || !p.Send(request + "\r\n" + body)) return "";
        return p.ReadAll(20000);
    }
    static std::string _Body(const std::string& reply) {
        size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }

    int m_nPort;
    std::string m_strCookie;
};

inline const size_t kPiece = 500;

// Streams pieces of a recorded file through send (the upstream source) while the upstream's own
// client reads them, attaches a client to relayPath at the downstream caster as soon as the relay
// mountpoint is published, and then sends tailPieces more. Each piece goes only once every
// attached reader has everything before it, so no buffer fills up however busy the machine is.
// The relay client must receive a tail of the stream that starts at a piece boundary no later
// than the first piece sent after it was attached.
inline void RelayStream(const std::function<bool(const std::string&)>& send, CPeer& own, int downPort,
                        const std::string& relayPath, int giveUpMs = 20000, size_t tailPieces = 80) {
    const std::string data = ReadData("str17_msm7_1006_500s.rtcm3");
    ASSERT_GT(data.size(), 400000u);
    std::string sent, ownGot, relayGot;
    std::vector<size_t> ends;
    std::unique_ptr<CPeer> relay;
    size_t first = 0;
    auto lastTry = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(giveUpMs);

    for (size_t i = 0; (i + 1) * kPiece <= data.size(); ++i) {
        if (!relay) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the relay mountpoint was never published";
            if (std::chrono::steady_clock::now() - lastTry > std::chrono::milliseconds(300)) {
                relay = TryAttach(downPort, kAuthAlice, relayPath);
                lastTry = std::chrono::steady_clock::now();
                if (relay) first = i;
            }
        }
        if (relay && i >= first + tailPieces) break;

        const std::string piece = data.substr(i * kPiece, kPiece);
        ASSERT_TRUE(send(piece));
        sent += piece;
        ends.push_back(sent.size());
        ownGot += own.Read(sent.size() - ownGot.size());
        ASSERT_EQ(ownGot.size(), sent.size()) << "the upstream's own client stalled";
        if (relay) {
            const size_t want = sent.size() - (first == 0 ? 0 : ends[first - 1]);
            if (relayGot.size() < want) relayGot += relay->Read(want - relayGot.size());
            ASSERT_GE(relayGot.size(), want) << "the relay client stalled";
        }
        // A steady pace keeps the relay and the upstream source from falling silent; the pause
        // also lets each caster see its sends to the relay and to the relay client complete
        // (no reader confirms those), since a caster drops a block that does not fit a client's
        // buffer while earlier sends to it are still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(relay ? 30 : 50));
    }
    ASSERT_TRUE(relay);
    relayGot += relay->Read(sent.size(), 300); // a piece that was under way when it attached
    EXPECT_TRUE(ownGot == sent) << "the upstream's own client got other bytes";
    EXPECT_TRUE(TailFromPiece(relayGot, sent, ends, first));
    EXPECT_FALSE(relayGot.starts_with("ICY")) << "the remote caster's reply reached the relay client";
}

} // namespace relaytest

#endif
