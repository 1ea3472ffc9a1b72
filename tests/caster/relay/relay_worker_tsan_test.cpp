// Relay workers and the source-table fetch against a remote caster played by a loopback listener,
// with a recording host in place of the NTRIP service. Waits are shrunk through
// RelayWorkerOptions; where a test shows that a wait is cut short, the wait is made long instead
// and the test only waits for the event.
#include "caster/relay/CRelayNtrip.h"
#include "caster/relay/RelayProtocol.h"
#include "caster/relay/RemoteTableFetch.h"
#include "tests/support/CasterPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kEventBound = 20s; // generous: only ever reached when the behaviour is broken
constexpr int64_t kClockStart = 1714998896;
constexpr char kKey[] = "RELAY_LOCAL";
constexpr char kPassword[] = "s3cret-pw";

// Polls pred until it holds or the bound passes.
template <class Pred> bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// --- The remote caster -------------------------------------------------------------------------

// True when this machine can use ::1 (the IPv6 cases skip without it).
bool Ipv6LoopbackUsable() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool bOk = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return bOk;
}

// Listens on 127.0.0.1 (or ::1) and runs the script for each accepted connection, one after the
// other, on its own thread. Scripts end when Stopping() turns true.
class FakeRemote {
public:
    using Script = std::function<void(FakeRemote& remote, int fd, int nIndex)>;

    // Listens on 127.0.0.1, or on ::1 alone with bV6.
    explicit FakeRemote(Script script, int nBacklog = 16, bool bV6 = false) : m_script(std::move(script)) {
        m_fd = ::socket(bV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t nLen = 0;
        if (bV6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            nLen = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            nLen = sizeof *sa;
        }
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), nLen), 0);
        EXPECT_EQ(::listen(m_fd, nBacklog), 0);
        nLen = sizeof ss;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &nLen);
        m_nPort = bV6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (m_script) m_thread = std::thread([this] { _Loop(); });
    }
    ~FakeRemote() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }

    int Port() const { return m_nPort; }
    int Connections() const { return m_nConnections.load(); }
    bool Stopping() const { return m_bStop.load(); }

    // Everything that arrives within nQuietMs of the previous bytes (or until the peer closes).
    std::string ReadQuiet(int fd, int nQuietMs) {
        std::string text;
        char buffer[8192];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (Stopping() || ::poll(&p, 1, nQuietMs) <= 0) return text;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // Reads until at least nBytes have arrived, the peer closes, or the bound passes.
    std::string ReadAtLeast(int fd, size_t nBytes) {
        std::string text;
        char buffer[8192];
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        while (text.size() < nBytes && !Stopping() && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    // Waits until the peer closes or the remote stops; returns whether the peer closed.
    bool WaitPeerClose(int fd) {
        char buffer[256];
        while (!Stopping()) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
        }
        return false;
    }
    static void Send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

private:
    void _Loop() {
        while (!m_bStop) {
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int nIndex = m_nConnections++;
            m_script(*this, fd, nIndex);
            ::close(fd);
        }
    }

    Script m_script;
    int m_fd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::thread m_thread;
};

// --- The caster around the worker --------------------------------------------------------------

class FakeHost : public IRelayHost {
public:
    explicit FakeHost(RelayTable& table) : m_table(table) {}

    int AdmitRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT** source, int* count) override {
        std::lock_guard lock(m_mutex);
        m_arrAdmitKeys.push_back(relayKey);
        int rc = m_arrAdmitResults.empty() ? 0 : m_arrAdmitResults.front();
        if (!m_arrAdmitResults.empty()) m_arrAdmitResults.erase(m_arrAdmitResults.begin());
        if (rc == 0) {
            *source = reinterpret_cast<_PER_SOCKET_CONTEXT*>(&m_nToken);
            *count = 1;
        }
        m_cv.notify_all();
        return rc;
    }
    void FeedRelaySource(_PER_SOCKET_CONTEXT* source, const char* data, size_t length,
                         uint64_t total) override {
        std::lock_guard lock(m_mutex);
        if (source != reinterpret_cast<_PER_SOCKET_CONTEXT*>(&m_nToken)) m_bBadSource = true;
        m_strFed.append(data, length);
        m_nTotal = total;
        ++m_nFeeds;
        m_cv.notify_all();
    }
    void ReleaseRelaySource(const std::string& relayKey, _PER_SOCKET_CONTEXT* source) override {
        std::lock_guard lock(m_mutex);
        if (source != reinterpret_cast<_PER_SOCKET_CONTEXT*>(&m_nToken)) m_bBadSource = true;
        m_arrReleaseKeys.push_back(relayKey);
        // What the relay list showed when the source went: a release must come before the Status
        // that tells of the end.
        m_arrStatusAtRelease.push_back(m_arrStatuses.empty() ? "" : m_arrStatuses.back());
        m_cv.notify_all();
    }
    void Log(int code, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_arrLog.push_back(std::to_string(code) + " " + text);
    }
    void NotifyRelayWindow(const std::string& relayKey) override {
        RelayDefinition def;
        if (!m_table.Find(relayKey, &def)) return;
        std::lock_guard lock(m_mutex);
        m_arrStatuses.push_back(def.m_strStatus);
        m_cv.notify_all();
    }

    // Waits (bounded) until pred() holds under the host's lock.
    template <class Pred> bool WaitFor(Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kEventBound, pred);
    }
    bool WaitStatus(const std::string& strStatus, int nTimes = 1) {
        return WaitFor([&] { return CountStatus(strStatus) >= nTimes; });
    }
    int CountStatus(const std::string& strStatus) const { // m_mutex held
        int n = 0;
        for (const auto& s : m_arrStatuses)
            n += s == strStatus;
        return n;
    }
    template <class Fn> auto With(Fn fn) {
        std::lock_guard lock(m_mutex);
        return fn();
    }
    // Forgets what the last session recorded, before the next case of a table (call under With).
    void ForgetSessionLocked() {
        m_arrAdmitKeys.clear();
        m_arrStatuses.clear();
        m_arrReleaseKeys.clear();
        m_arrStatusAtRelease.clear();
        m_strFed.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    RelayTable& m_table;
    int m_nToken = 0;
    std::vector<int> m_arrAdmitResults; // results of the next admissions; then 0
    std::vector<std::string> m_arrAdmitKeys;
    std::vector<std::string> m_arrReleaseKeys;
    std::vector<std::string> m_arrStatusAtRelease;
    std::vector<std::string> m_arrStatuses; // Status at every notification
    std::vector<std::string> m_arrLog;
    std::string m_strFed;
    uint64_t m_nTotal = 0;
    int m_nFeeds = 0;
    bool m_bBadSource = false;
};

class RelayWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/relay_worker_test.XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_pRelay = std::make_unique<CRelayNtrip>(m_strDir);
        ASSERT_EQ(m_pRelay->Load(), RELAY_OK);
        m_pHost = std::make_unique<FakeHost>(m_pRelay->Table());
        m_pRelay->SetHost(m_pHost.get());
        // Waits that never end on their own, so that a busy machine cannot turn a slow step
        // into a receive time-out; the tests of the time-outs shrink them.
        SetOptions(/*nWaitMs=*/600000, /*nPauseMs=*/50);
    }
    void TearDown() override {
        m_pRelay->StopAllAndWait();
        // The password is a secret: no Status and no log line may carry it.
        m_pHost->With([&] {
            for (const auto& s : m_pHost->m_arrStatuses)
                EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
            for (const auto& s : m_pHost->m_arrLog)
                EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
            return 0;
        });
        m_pRelay.reset();
        m_pHost.reset();
        std::filesystem::remove_all(m_strDir);
    }

    void SetOptions(int nWaitMs, int nPauseMs) {
        RelayWorkerOptions options;
        options.nWaitMs = nWaitMs;
        options.nPauseMs = nPauseMs;
        options.nStopAllStepMs = 20;
        options.fnWallClock = [this] { return m_tNow.load(); };
        options.fnResolve = [](const std::string& host, std::vector<sockaddr_storage>* pAddrs) {
            // No name query leaves the machine: the two names are answered here, literal
            // addresses go through the real lookup (which needs no name server for them).
            if (host == "no-such-host.test") return false;
            if (host == "localhost") {
                // Both loopbacks, IPv6 first as resolvers prefer it, so a remote that listens on
                // one family only is reached through the other.
                std::vector<sockaddr_storage> v4;
                ResolveRelayHost("::1", pAddrs);
                if (!ResolveRelayHost("127.0.0.1", &v4)) return false;
                pAddrs->insert(pAddrs->end(), v4.begin(), v4.end());
                return true;
            }
            return ResolveRelayHost(host, pAddrs);
        };
        m_pRelay->SetOptions(options);
    }

    void AddRelay(int nPort, const std::string& strFrequency = "", const std::string& strHost = "127.0.0.1") {
        RelayDefinition def;
        def.m_strCasterHost = strHost;
        def.m_nCasterPort = nPort;
        def.m_strUser = "user";
        def.m_strPassword = kPassword;
        def.m_strMountPoint = "REMOTE";
        def.m_strRelayMountPoint = "LOCAL";
        def.m_strRequiredLat = "-33.9";
        def.m_strRequiredLng = "151.2";
        def.m_strRequiredHeight = "20";
        def.m_strFrequency = strFrequency;
        ASSERT_EQ(m_pRelay->Table().Add(def), RELAY_OK);
    }

    std::string Request(bool bGga) const {
        return BuildRelayRequest("REMOTE", "user", kPassword,
                                 bGga ? BuildGgaSentence("-33.9", "151.2", "20", m_tNow.load()) : "");
    }
    std::string Gga() const { return BuildGgaSentence("-33.9", "151.2", "20", m_tNow.load()) + "\r\n"; }

    RelayDefinition Definition() const {
        RelayDefinition def;
        EXPECT_TRUE(m_pRelay->Table().Find(kKey, &def));
        return def;
    }
    bool WaitWorkerEnded() const {
        return WaitUntil([&] { return m_pRelay->RunningWorkers() == 0 && !Definition().m_pWorker; });
    }

    std::string m_strDir;
    std::atomic<int64_t> m_tNow{kClockStart};
    std::unique_ptr<CRelayNtrip> m_pRelay;
    std::unique_ptr<FakeHost> m_pHost;
};

// --- Request, GGA schedule, streaming and reconnection ----------------------------------------

// "Once": the request carries the sentence, exactly one more follows the accepted reply, none
// after later blocks; when the remote closes mid-stream the worker reconnects, both happen again
// and the blocks of the new connection reach the host byte for byte.
TEST_F(RelayWorkerTest, OnceSendsGgaInRequestAndOnceAfterAcceptanceOnEveryConnection) {
    std::mutex mutex;
    std::vector<std::string> arrRequests, arrAfterFirst, arrAfterLater;
    FakeRemote remote([&](FakeRemote& r, int fd, int nIndex) {
        if (nIndex > 1) return r.WaitPeerClose(fd), void();
        std::string request = r.ReadAtLeast(fd, Request(true).size());
        const std::string first = "ICY 200 OK\r\n" + std::string(1, static_cast<char>(0xD3)) + "conn" +
                                  std::to_string(nIndex) + std::string("\0\xff", 2);
        FakeRemote::Send(fd, first);
        std::string afterFirst = r.ReadAtLeast(fd, Gga().size());
        m_pHost->WaitFor(
            [&] { return m_pHost->m_strFed.size() >= (nIndex + 1) * (first.size() - 12) + nIndex * 4; });
        FakeRemote::Send(fd, "more");
        m_pHost->WaitFor([&] { return m_pHost->m_strFed.size() >= (nIndex + 1) * (first.size() - 12 + 4); });
        std::string afterLater = r.ReadQuiet(fd, 100);
        std::lock_guard lock(mutex);
        arrRequests.push_back(request);
        arrAfterFirst.push_back(afterFirst);
        arrAfterLater.push_back(afterLater);
        // Returning closes the connection mid-stream.
    });
    AddRelay(remote.Port(), "Once");
    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    EXPECT_EQ(m_pRelay->Start(kKey), RELAY_RUNNING);

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return arrRequests.size() == 2;
    }));
    ASSERT_TRUE(m_pRelay->Stop(kKey));
    ASSERT_TRUE(m_pHost->WaitStatus("Stop"));
    ASSERT_TRUE(WaitWorkerEnded());

    std::lock_guard lock(mutex);
    ASSERT_EQ(arrRequests.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(arrRequests[i], Request(true));
        EXPECT_EQ(arrAfterFirst[i], Gga());
        EXPECT_EQ(arrAfterLater[i], "");
    }
    m_pHost->With([&] {
        // The reply line is not stream data; the byte total counts it.
        const std::string c0 = "\xD3"
                               "conn0" +
                               std::string("\0\xff", 2) + "more";
        const std::string c1 = "\xD3"
                               "conn1" +
                               std::string("\0\xff", 2) + "more";
        EXPECT_EQ(m_pHost->m_strFed, c0 + c1);
        EXPECT_EQ(m_pHost->m_nTotal, 12 + c1.size()); // the byte total restarts with each connection
        EXPECT_FALSE(m_pHost->m_bBadSource);
        EXPECT_EQ(m_pHost->m_arrAdmitKeys, (std::vector<std::string>{kKey, kKey}));
        return 0;
    });
}

// "10S": a sentence with the first block, then only with the first block that arrives 10 or
// more seconds after the previous sentence; an empty frequency sends none at all.
TEST_F(RelayWorkerTest, GgaScheduleFollowsArrivingDataAndTheInterval) {
    for (const char* pszFrequency : {"10S", ""}) {
        SCOPED_TRACE(pszFrequency);
        const bool bGga = *pszFrequency != '\0';
        std::mutex mutex;
        std::vector<std::string> arrSeen; // what the remote received after each block
        std::string strRequest;
        auto feeds = [&] { return m_pHost->With([&] { return m_pHost->m_nFeeds; }); };
        FakeRemote remote([&](FakeRemote& r, int fd, int nIndex) {
            if (nIndex > 0) return r.WaitPeerClose(fd), void();
            std::string request = r.ReadAtLeast(fd, Request(bGga).size());
            {
                std::lock_guard lock(mutex);
                strRequest = request;
            }
            const int64_t aClock[] = {kClockStart,      kClockStart + 5,  kClockStart + 9,
                                      kClockStart + 10, kClockStart + 15, kClockStart + 25};
            for (int i = 0; i < 6; ++i) {
                m_tNow = aClock[i];
                int nBefore = feeds();
                FakeRemote::Send(fd, i == 0 ? "ICY 200 OK\r\n" : "x");
                m_pHost->WaitFor([&] { return m_pHost->m_nFeeds > nBefore; });
                // The sentence is sent before the block is fed, so it is here already.
                std::string seen = r.ReadQuiet(fd, 30);
                std::lock_guard lock(mutex);
                arrSeen.push_back(seen);
            }
            r.WaitPeerClose(fd);
        });
        m_tNow = kClockStart;
        AddRelay(remote.Port(), pszFrequency);
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard lock(mutex);
            return arrSeen.size() == 6;
        }));
        m_pRelay->Stop(kKey);
        ASSERT_TRUE(WaitWorkerEnded());
        {
            std::lock_guard lock(mutex);
            m_tNow = kClockStart;
            EXPECT_EQ(strRequest, Request(bGga));
            ASSERT_EQ(arrSeen.size(), 6u);
            auto ggaAt = [&](int64_t t) {
                return bGga ? BuildGgaSentence("-33.9", "151.2", "20", t) + "\r\n" : std::string();
            };
            EXPECT_EQ(arrSeen[0], ggaAt(kClockStart));
            EXPECT_EQ(arrSeen[1], "");
            EXPECT_EQ(arrSeen[2], "");
            EXPECT_EQ(arrSeen[3], ggaAt(kClockStart + 10));
            EXPECT_EQ(arrSeen[4], "");
            EXPECT_EQ(arrSeen[5], ggaAt(kClockStart + 25));
        }
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
        m_pHost->With([&] { return m_pHost->m_nFeeds = 0; });
    }
}

// --- Replies that are not accepted, and refused registrations ---------------------------------

TEST_F(RelayWorkerTest, RepliesThatAreNotAcceptedRetryOrStop) {
    struct Case {
        std::string strReply;
        std::string strStatus;
        bool bRetries;
    } cases[] = {
        {"SOURCETABLE 200 OK\r\nSTR;OTHER;\r\nENDSOURCETABLE\r\n", "retry(Mount Point is offline)", true},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n",
         "retry(HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n)", true},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "stop(Unauthorized)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strStatus);
        FakeRemote remote([&](FakeRemote& r, int fd, int) {
            r.ReadAtLeast(fd, Request(false).size());
            FakeRemote::Send(fd, c.strReply);
            r.WaitPeerClose(fd);
        });
        AddRelay(remote.Port());
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        ASSERT_TRUE(m_pHost->WaitStatus(c.strStatus));
        if (c.bRetries) {
            // A new attempt after the pause, with the same outcome.
            ASSERT_TRUE(WaitUntil([&] { return remote.Connections() >= 3; }));
            EXPECT_TRUE(m_pHost->WaitStatus(c.strStatus, 2));
            m_pRelay->Stop(kKey);
        }
        ASSERT_TRUE(WaitWorkerEnded());
        if (!c.bRetries) {
            EXPECT_EQ(remote.Connections(), 1);
            EXPECT_EQ(Definition().m_strStatus, c.strStatus); // the list keeps showing why
        }
        m_pHost->With([&] {
            EXPECT_TRUE(m_pHost->m_arrAdmitKeys.empty());
            EXPECT_EQ(m_pHost->m_nFeeds, 0);
            m_pHost->m_arrStatuses.clear();
            return 0;
        });
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
    }
}

TEST_F(RelayWorkerTest, RefusedRegistrationIsLoggedAndRetriedUntilAdmitted) {
    m_pHost->m_arrAdmitResults = {-1, 5};
    FakeRemote remote([&](FakeRemote& r, int fd, int) {
        r.ReadAtLeast(fd, Request(false).size());
        FakeRemote::Send(fd, "ICY 200 OK\r\n");
        r.WaitPeerClose(fd);
    });
    AddRelay(remote.Port());
    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_nFeeds >= 1; }));
    m_pRelay->Stop(kKey);
    ASSERT_TRUE(WaitWorkerEnded());
    EXPECT_EQ(remote.Connections(), 3);
    m_pHost->With([&] {
        // Start's own notification reads whatever Status the worker has written by then; the
        // worker's notifications follow its steps.
        const auto& statuses = m_pHost->m_arrStatuses;
        EXPECT_EQ(statuses.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(statuses.begin() + (statuses.empty() ? 0 : 1), statuses.end()),
                  (std::vector<std::string>{"ERROR - EXIST MOUNTPOINT", "ERROR - MOUNTPOINT OVER THE LIMIT",
                                            "Start", "Stop"}));
        EXPECT_EQ(m_pHost->m_arrLog, (std::vector<std::string>{"234 Failed to mount:RELAY_LOCAL .",
                                                               "234 Failed to mount:RELAY_LOCAL ."}));
        EXPECT_EQ(m_pHost->m_strFed, ""); // the reply alone: the host is fed nothing of it
        return 0;
    });
}

// --- Connection failures that end the worker ---------------------------------------------------

TEST_F(RelayWorkerTest, ConnectionFailuresEndTheWorker) {
    // Held bound without listening: refused, and no other program can start listening on it
    // meanwhile (a port closed again could be taken by a listener of a test running beside).
    corvanetest::CPortReservation closed;
    const int nClosedPort = closed.Port();
    ASSERT_GT(nClosedPort, 0);
    struct Case {
        const char* pszHost;
        int nPort;
    } cases[] = {
        {"no-such-host.test", 2101}, // the lookup finds nothing
        {"255.255.255.255", 2101},   // the broadcast address is never a caster
        {"127.0.0.1", nClosedPort},  // refused
        {"localhost", 0},            // no port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszHost);
        AddRelay(c.nPort, "", c.pszHost);
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        ASSERT_TRUE(WaitWorkerEnded());
        EXPECT_EQ(Definition().m_strStatus, "NETWORK ERROR");
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
    }
}

// An upstream on ::1, named by a literal (bare or in brackets), and a name that gives an IPv6
// and an IPv4 address: the one that refuses gives way to the other, whichever comes first.
TEST_F(RelayWorkerTest, Ipv6UpstreamAndEveryAddressOfAName) {
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "::1 is not usable on this machine (no IPv6 loopback)";
    struct Case {
        const char* pszHost;
        bool bV6; // the remote listens on ::1 (else on 127.0.0.1)
    } cases[] = {{"[::1]", true}, {"::1", true}, {"localhost", true}, {"localhost", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszHost) + (c.bV6 ? " on ::1" : " on 127.0.0.1"));
        FakeRemote remote(
            [&](FakeRemote& r, int fd, int nIndex) {
                if (nIndex > 0) return r.WaitPeerClose(fd), void();
                r.ReadAtLeast(fd, Request(false).size());
                FakeRemote::Send(fd, "ICY 200 OK\r\nstream bytes");
                r.WaitPeerClose(fd);
            },
            16, c.bV6);
        AddRelay(remote.Port(), "", c.pszHost);
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        EXPECT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_strFed == "stream bytes"; }));
        EXPECT_EQ(Definition().m_strStatus, "Start");
        m_pRelay->Stop(kKey);
        ASSERT_TRUE(WaitWorkerEnded());
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
        m_pHost->With([&] {
            m_pHost->ForgetSessionLocked();
            return 0;
        });
    }

    FakeRemote table(
        [](FakeRemote& r, int fd, int) {
            r.ReadQuiet(fd, 100);
            FakeRemote::Send(fd, "SOURCETABLE 200 OK\r\n\r\nSTR;V6MP;a;\r\nENDSOURCETABLE\r\n");
        },
        16, true);
    RemoteTableOptions options;
    options.nWaitMs = 300;
    RemoteTableResult fetched = FetchRemoteTable("[::1]", table.Port(), "", "", options);
    EXPECT_EQ(fetched.strMessage, "");
    EXPECT_EQ(fetched.arrMounts, (std::vector<std::string>{"V6MP"}));
}

// A listener whose accept queue is full lets the connect hang: the bounded wait ends the worker
// with a time-out; a stop during a long connect wait ends it at once with "Stop".
TEST_F(RelayWorkerTest, ConnectWaitEndsWithTimeoutOrAtOnceOnStop) {
    FakeRemote full(nullptr, 0);
    // Fill the queue (backlog 0 still queues one connection) with connections nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(full.Port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    AddRelay(full.Port());
    SetOptions(/*nWaitMs=*/300, /*nPauseMs=*/50);

    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    ASSERT_TRUE(WaitWorkerEnded());
    const std::string strStatus = Definition().m_strStatus;
    if (strStatus != "SOCKET CONNECT TIMEOUT") {
        for (int fd : fillers)
            ::close(fd);
        GTEST_SKIP() << "this kernel completed the connect (" << strStatus << ")";
    }

    SetOptions(/*nWaitMs=*/600000, /*nPauseMs=*/50);
    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    std::this_thread::sleep_for(100ms); // into the connect wait
    m_pRelay->Stop(kKey);
    EXPECT_TRUE(WaitWorkerEnded());
    EXPECT_EQ(Definition().m_strStatus, "Stop");
    for (int fd : fillers)
        ::close(fd);
}

// --- Bounded waits and prompt stops -------------------------------------------------------------

TEST_F(RelayWorkerTest, SilentRemoteGivesReceiveTimeoutAndRetries) {
    SetOptions(/*nWaitMs=*/200, /*nPauseMs=*/50);
    FakeRemote remote([&](FakeRemote& r, int fd, int) { r.WaitPeerClose(fd); });
    AddRelay(remote.Port());
    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    ASSERT_TRUE(m_pHost->WaitStatus("SOCKET RECV TIMEOUT"));
    EXPECT_TRUE(WaitUntil([&] { return remote.Connections() >= 2; }));
}

// With every wait and the pause far longer than the test's bound, a stop must still end the
// worker: while the remote is silent, while it trickles a byte now and then, and during the pause.
TEST_F(RelayWorkerTest, StopEndsTheWorkerPromptlyInEveryWait) {
    SetOptions(/*nWaitMs=*/600000, /*nPauseMs=*/600000);
    enum Mode { SILENT, TRICKLE, PAUSE };
    for (Mode mode : {SILENT, TRICKLE, PAUSE}) {
        SCOPED_TRACE(mode);
        std::atomic<bool> bInWait{false};
        FakeRemote remote([&](FakeRemote& r, int fd, int) {
            r.ReadAtLeast(fd, Request(false).size());
            if (mode == PAUSE) {
                bInWait = true; // closing sends the worker into its pause
                return;
            }
            if (mode == TRICKLE) FakeRemote::Send(fd, "ICY 200 OK\r\n");
            bInWait = true;
            // Ends soon after the worker has closed (sends fail, reads see the close at once).
            for (int i = 0; i < 2000 && !r.Stopping(); ++i) {
                if (mode == TRICKLE) FakeRemote::Send(fd, "b");
                r.ReadQuiet(fd, 10);
            }
        });
        AddRelay(remote.Port());
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        ASSERT_TRUE(WaitUntil([&] { return bInWait.load(); }));
        if (mode == TRICKLE) {
            ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_nFeeds >= 3; }));
        }
        std::this_thread::sleep_for(50ms);
        m_pRelay->Stop(kKey);
        ASSERT_TRUE(WaitWorkerEnded());
        EXPECT_EQ(Definition().m_strStatus, "Stop");
        EXPECT_EQ(remote.Connections(), 1);
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
    }
}

// The engine's reconnect request (its relay context went to the garbage list) wakes the worker,
// which drops the connection and comes back with a new one.
TEST_F(RelayWorkerTest, ReconnectRequestDropsTheConnectionAndRegistersAgain) {
    SetOptions(/*nWaitMs=*/600000, /*nPauseMs=*/50);
    FakeRemote remote([&](FakeRemote& r, int fd, int) {
        r.ReadAtLeast(fd, Request(false).size());
        FakeRemote::Send(fd, "ICY 200 OK\r\n");
        r.WaitPeerClose(fd);
    });
    AddRelay(remote.Port());
    ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
    ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_nFeeds >= 1; }));
    EXPECT_TRUE(m_pRelay->Table().RequestReconnect(std::string("VOLTHERN@") + kKey));
    ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_nFeeds >= 2; }));
    EXPECT_EQ(remote.Connections(), 2);
    EXPECT_EQ(Definition().m_nControl, RELAY_CONTROL_RUN);
}

// Regression: the relay's source stayed registered after its session ended (until the caster's
// silence rule) and a reset left the Status at "Start". Every end of a session hands the source
// back, once, before the Status that tells of the end.
TEST_F(RelayWorkerTest, EveryEndOfASessionHandsTheSourceBackBeforeItsStatus) {
    enum End { CLOSE, RESET, SILENCE, STOP };
    const struct {
        End end;
        const char* pszStatus;
    } cases[] = {
        {CLOSE, "SOCKET CLOSED"},
        {RESET, "SOCKET RECV ERROR"},
        {SILENCE, "SOCKET RECV TIMEOUT"},
        {STOP, "Stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszStatus);
        SetOptions(/*nWaitMs=*/c.end == SILENCE ? 300 : 600000, /*nPauseMs=*/600000);
        FakeRemote remote([&](FakeRemote& r, int fd, int nIndex) {
            if (nIndex > 0) return r.WaitPeerClose(fd), void();
            r.ReadAtLeast(fd, Request(false).size());
            FakeRemote::Send(fd, "ICY 200 OK\r\nDATA");
            m_pHost->WaitFor([&] { return m_pHost->m_strFed.size() >= 4; });
            if (c.end == RESET) {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            if (c.end == SILENCE || c.end == STOP) r.WaitPeerClose(fd);
        });
        AddRelay(remote.Port());
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_strFed == "DATA"; }));
        if (c.end == STOP) m_pRelay->Stop(kKey);
        ASSERT_TRUE(m_pHost->WaitStatus(c.pszStatus));
        m_pRelay->Stop(kKey); // ends the pause
        ASSERT_TRUE(WaitWorkerEnded());
        m_pHost->With([&] {
            EXPECT_EQ(m_pHost->m_arrReleaseKeys, std::vector<std::string>{kKey});
            EXPECT_EQ(m_pHost->m_arrStatusAtRelease, std::vector<std::string>{"Start"});
            EXPECT_FALSE(m_pHost->m_bBadSource);
            m_pHost->ForgetSessionLocked();
            return 0;
        });
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
    }
}

// Regression: "ICY 200 OK" split over two receives was refused for good ("retry(ICY 20)"). A reply
// is collected until its first line ends: only the stream after it reaches the host, and a
// refusal whose "Unauthorized" comes in the second piece still stops the relay.
TEST_F(RelayWorkerTest, ReplyInPiecesIsCollectedUntilItsLineEnds) {
    const struct {
        std::vector<std::string> arrPieces;
        std::string strFed; // empty: refused with "stop(Unauthorized)"
    } cases[] = {
        {{"ICY 20", "0 OK\r\nDATA"}, "DATA"},
        {{"ICY 200 OK", "\r\n", "DATA"}, "DATA"},
        {{"HTTP/1.1 401 Unauth", "orized\r\n\r\n"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrPieces.front());
        FakeRemote remote([&](FakeRemote& r, int fd, int nIndex) {
            if (nIndex > 0) return r.WaitPeerClose(fd), void();
            r.ReadAtLeast(fd, Request(false).size());
            for (const std::string& piece : c.arrPieces) {
                FakeRemote::Send(fd, piece);
                std::this_thread::sleep_for(100ms); // separate receives, as far as the machine allows
            }
            r.WaitPeerClose(fd);
        });
        AddRelay(remote.Port());
        ASSERT_EQ(m_pRelay->Start(kKey), RELAY_OK);
        if (c.strFed.empty()) {
            ASSERT_TRUE(m_pHost->WaitStatus("stop(Unauthorized)"));
        } else {
            ASSERT_TRUE(m_pHost->WaitFor([&] { return m_pHost->m_strFed == c.strFed; }));
        }
        m_pRelay->Stop(kKey);
        ASSERT_TRUE(WaitWorkerEnded());
        m_pHost->With([&] {
            EXPECT_EQ(m_pHost->m_arrAdmitKeys.size(), c.strFed.empty() ? 0u : 1u);
            EXPECT_EQ(m_pHost->m_strFed, c.strFed);
            m_pHost->ForgetSessionLocked();
            return 0;
        });
        ASSERT_EQ(m_pRelay->Table().Delete(kKey), RELAY_OK);
    }
}

// --- Start all, Stop all and the operations' refusals ------------------------------------------

TEST_F(RelayWorkerTest, StartAllAndStopAll) {
    SetOptions(/*nWaitMs=*/600000, /*nPauseMs=*/600000);
    EXPECT_TRUE(m_pRelay->StopAll()); // nothing defined, nothing running

    FakeRemote remote([&](FakeRemote& r, int fd, int) { r.WaitPeerClose(fd); });
    for (const char* pszName : {"B", "A", "C"}) {
        RelayDefinition def;
        def.m_strCasterHost = "127.0.0.1";
        def.m_nCasterPort = remote.Port();
        def.m_strMountPoint = "REMOTE";
        def.m_strRelayMountPoint = pszName;
        ASSERT_EQ(m_pRelay->Table().Add(def), RELAY_OK);
    }
    EXPECT_EQ(m_pRelay->Start("RELAY_NONE"), RELAY_UNKNOWN);
    EXPECT_EQ(m_pRelay->Start("RELAY_B"), RELAY_OK);
    EXPECT_EQ(m_pRelay->StartAll(), 2); // the running one is left alone
    EXPECT_EQ(m_pRelay->RunningWorkers(), 3u);
    for (const auto& row : m_pRelay->Table().Snapshot()) {
        EXPECT_TRUE(row.bRunning) << row.strKey;
        EXPECT_EQ(row.def.m_strStatus, "Start");
    }
    // A running definition cannot be deleted or reloaded.
    EXPECT_EQ(m_pRelay->Table().Delete("RELAY_A"), RELAY_RUNNING);

    EXPECT_TRUE(m_pRelay->StopAll());
    EXPECT_EQ(m_pRelay->RunningWorkers(), 0u);
    for (const auto& row : m_pRelay->Table().Snapshot()) {
        EXPECT_FALSE(row.bRunning) << row.strKey;
        EXPECT_EQ(row.def.m_strStatus, "Stop");
    }
    ASSERT_EQ(m_pRelay->Table().Save(), RELAY_OK);
    EXPECT_EQ(m_pRelay->Load(), RELAY_OK); // no worker of the old table runs any more

    CRelayNtrip noHost(m_strDir);
    ASSERT_EQ(noHost.Load(), RELAY_OK);
    EXPECT_EQ(noHost.Start("RELAY_A"), RELAY_NO_HOST);
}

// --- Remote source-table fetch ----------------------------------------------------------------

TEST(RemoteTableFetch, NamesFromTheReplyRequestAndFailures) {
    std::mutex mutex;
    std::vector<std::string> arrRequests;
    FakeRemote remote([&](FakeRemote& r, int fd, int nIndex) {
        std::string request = r.ReadQuiet(fd, 100);
        {
            std::lock_guard lock(mutex);
            arrRequests.push_back(request);
        }
        if (nIndex == 2) return r.WaitPeerClose(fd), void(); // silent
        FakeRemote::Send(fd, "SOURCETABLE 200 OK\r\nServer: x\r\n\r\nCAS;h;2101\r\nSTR;MP1;a;RTCM 3;\r\n"
                             "str;MP2;b;\r\nENDSOURCETABLE\r\n");
    });
    RemoteTableOptions options;
    options.nWaitMs = 300;
    RemoteTableResult withUser = FetchRemoteTable("127.0.0.1", remote.Port(), "user", "pass", options);
    EXPECT_EQ(withUser.strMessage, "");
    EXPECT_TRUE(withUser.bConnected);
    EXPECT_EQ(withUser.arrMounts, (std::vector<std::string>{"MP1", "MP2"}));

    RemoteTableResult noUser = FetchRemoteTable("127.0.0.1", remote.Port(), "", "pass", options);
    EXPECT_EQ(noUser.arrMounts, (std::vector<std::string>{"MP1", "MP2"}));

    RemoteTableResult silent = FetchRemoteTable("127.0.0.1", remote.Port(), "", "", options);
    EXPECT_EQ(silent.strMessage, "");
    EXPECT_TRUE(silent.bConnected);
    EXPECT_TRUE(silent.arrMounts.empty());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(arrRequests.size(), 3u);
        EXPECT_EQ(arrRequests[0], BuildTableRequest("user", "pass"));
        EXPECT_NE(arrRequests[0].find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
        EXPECT_EQ(arrRequests[1], "GET / HTTP/1.1\r\nUser-Agent: NTRIP Corvane\r\nAccept: */*\r\n\r\n");
    }

    corvanetest::CPortReservation closed; // refused, and taken by nobody else meanwhile
    const int nClosedPort = closed.Port();
    ASSERT_GT(nClosedPort, 0);
    RemoteTableResult refused = FetchRemoteTable("127.0.0.1", nClosedPort, "", "", options);
    EXPECT_EQ(refused.strMessage, "NETWORK ERROR");
    EXPECT_FALSE(refused.bConnected);
    options.fnResolve = [](const std::string&, std::vector<sockaddr_storage>*) { return false; };
    EXPECT_EQ(FetchRemoteTable("no-such-host.test", 2101, "", "", options).strMessage, "NETWORK ERROR");
}

// A table larger than the buffer is cut: only the names in the part read are offered, and the
// buffer is never overrun.
TEST(RemoteTableFetch, LargeTableIsCutAtTheBuffer) {
    std::string table = "SOURCETABLE 200 OK\r\n";
    int nLines = 0;
    while (table.size() < 3 * kRemoteTableBuffer)
        table += "STR;M" + std::to_string(nLines++) + ";identifier;RTCM 3;details\r\n";
    FakeRemote remote([&](FakeRemote& r, int fd, int) {
        r.ReadQuiet(fd, 100);
        FakeRemote::Send(fd, table);
        r.WaitPeerClose(fd);
    });
    RemoteTableOptions options;
    options.nWaitMs = 300;
    RemoteTableResult result = FetchRemoteTable("127.0.0.1", remote.Port(), "", "", options);
    ASSERT_FALSE(result.arrMounts.empty());
    EXPECT_LT(static_cast<int>(result.arrMounts.size()), nLines);
    // In order; the last name may be cut where the buffer ends.
    const size_t nLast = result.arrMounts.size() - 1;
    for (size_t i = 0; i < nLast; ++i)
        ASSERT_EQ(result.arrMounts[i], "M" + std::to_string(i));
    EXPECT_EQ(("M" + std::to_string(nLast)).rfind(result.arrMounts[nLast], 0), 0u) << result.arrMounts[nLast];
}

} // namespace
