// Shared pieces of the relay tests that run the real CorvaneNtripCaster: a caster process in a
// temporary home (also its working directory, which holds the accounts and relaymnt.dat), the
// relay file line, a remote caster played by the test (a listening socket whose connections the
// test drives), and the check that a relay client's stream is a tail of what the upstream sent.
//
// Threads: everything runs on the test's thread except each caster's log sink.
#ifndef CORVANE_TESTS_RELAY_RELAYPEERS_H
#define CORVANE_TESTS_RELAY_RELAYPEERS_H

#include "tests/support/CasterProcess.h"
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

using corvanetest::Executable;
using corvanetest::FileText;
using corvanetest::ReadData;

inline const std::string kStr2str = "/usr/bin/str2str";

// Accounts of both casters.
inline const std::string kAccounts = "00001 alice ALICEKEY x 0 0 0 a\r\n"
                                     "00002 bob BOBKEY01 x 0 0 0 b\r\n";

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

// One CorvaneNtripCaster in its own temporary home (also its working directory) with the test's
// accounts and, optionally, relaymnt.dat.
class CCaster : public corvanetest::CCasterProcess {
public:
    // relays: the content of relaymnt.dat (empty: no file).
    explicit CCaster(const std::string& name, const std::string& relays = "")
        : CCasterProcess("relay-" + name) {
        WriteHome("lic.dat", kAccounts);
        if (!relays.empty()) WriteHome("relaymnt.dat", relays);
    }

    // Sets the operator console's password, so that the next Start opens the console on a port
    // the kernel chooses (ConsolePort).
    ::testing::AssertionResult EnableConsole(const std::string& password) {
        ::testing::AssertionResult set = SetConsolePassword(password);
        m_bConsole = bool(set);
        return set;
    }
    // Starts the program and waits until it serves. port 0: the kernel chooses and the program
    // reports it; another port must be held by the caller (CPortReservation).
    ::testing::AssertionResult Start(int port = 0) {
        return CCasterProcess::Start(corvanetest::CasterStart().Port(port).Console(m_bConsole));
    }
    void Stop() { CCasterProcess::Stop(); }

private:
    bool m_bConsole = false;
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
