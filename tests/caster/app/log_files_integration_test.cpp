// The real caster with the real collector (drel) on a temporary home: what reaches the log
// files. Names with terminal escapes are refused and no raw control byte is filed; no account
// key of the test account appears in any file under #log or on the caster's stderr; the files
// are private to the collector's user and group. Then the statistics across a kill -9 with a
// short light-flush interval, and a start-up with no collector at all.
#include "tests/collector/drel_process.h"
#include "tests/support/CasterProcess.h"

#include "caster/accounts/AccountKey.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cinttypes>

namespace {

using namespace corvane::testing;

const std::string kKey = "ALICEKEY";
const std::string kEscapes = "\x1b]0;owned\x07\x1b[2J";

// Sends request on a new connection and returns everything the caster answers before it closes
// (or before ms pass).
std::string Exchange(uint16_t port, const std::string& request, int ms = 10000) {
    int fd = connect_loopback(port);
    if (fd < 0) return "(no connection)";
    send_all(fd, request);
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// Reads from fd until text holds want (or ms pass).
bool ReadUntil(int fd, std::string& text, const std::string& want, int ms = 10000) {
    return eventually(
        [&] {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) text.append(buf, size_t(n));
            return text.find(want) != std::string::npos;
        },
        std::chrono::milliseconds(ms));
}

std::string ClientGet(const std::string& user, const std::string& path) {
    return "GET /" + path + " HTTP/1.0\r\nUser-Agent: NTRIP test\r\nAuthorization: Basic " +
           Base64Encode(user + ":" + kKey) + "\r\n\r\n";
}

// One record line of totalpas.txt, as far as these tests read it.
struct StatFields {
    int64_t flushTime = 0, begin = 0, end = 0;
    bool found = false;
};

StatFields ReadStat(const fs::path& file, const std::string& userKey, const std::string& mountKey) {
    StatFields f;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#flushtime=", 0) == 0) f.flushTime = std::strtoll(line.c_str() + 11, nullptr, 10);
        if (line.rfind(userKey + "," + mountKey + ",", 0) != 0) continue;
        long long origin = 0, begin = 0, end = 0;
        if (std::sscanf(line.c_str() + userKey.size() + mountKey.size() + 2, "%lld,%lld,%lld", &origin,
                        &begin, &end) == 3) {
            f.begin = begin;
            f.end = end;
            f.found = true;
        }
    }
    return f;
}

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_caster.WriteWork("lic.dat", "00001 alice " + kKey + " x 0 0 0 a\r\n");
        m_caster.WriteHome("caster.ini", "[STATISTICS]\r\nLIGHTFLUSH=2\r\n");
    }
    void TearDown() override { m_caster.Stop(); }

    // Starts the caster in the working directory on a port the kernel chooses (Serves learns
    // it and times how soon it answers).
    void StartCaster() {
        m_nPort = 0;
        ASSERT_TRUE(m_caster.Start(corvanetest::CasterStart().NoWait()));
    }
    // True once the caster answers an NTRIP request on its port (the open source table of a
    // new home).
    bool Serves(std::chrono::milliseconds limit = std::chrono::milliseconds(corvanetest::kStartMs)) {
        return eventually(
            [&] {
                if (m_nPort == 0) m_nPort = uint16_t(corvanetest::ReportedPort(m_home.string()));
                return m_nPort != 0 && Exchange(m_nPort, "GET / HTTP/1.0\r\nUser-Agent: NTRIP t\r\n\r\n", 2000)
                    .starts_with("SOURCETABLE 200 OK\r\n");
            },
            limit);
    }
    // Ends the caster with sig; its exit status.
    int StopCaster(int sig) { return m_caster.Stop(sig); }
    std::string Stderr() { return read_file(m_caster.Stderr()); }

    // The collector's home (a real drel files the caster's lines there) and the caster's working
    // directory, apart.
    corvanetest::CCasterProcess m_caster{"logfiles", true};
    const fs::path m_home = m_caster.Home(), m_work = m_caster.WorkDir();
    uint16_t m_nPort = 0;
};

TEST_F(LogFilesTest, EscapesAndAccountKeysNeverReachTheLogFiles) {
    DrelProcess drel(m_home);
    ASSERT_TRUE(drel.wait_ready());
    StartCaster();
    ASSERT_TRUE(Serves()) << Stderr();

    // Names with escapes: refused with the ordinary replies.
    EXPECT_EQ(Exchange(m_nPort, "SOURCE alice@" + kKey + " /" + kEscapes + "...@zz /m\r\n\r\n"),
              "Error - Bad Request");
    EXPECT_EQ(Exchange(m_nPort, "SOURCE " + kEscapes + "@" + kKey + " /M\r\n\r\n"),
              "ERROR - Bad User or Password\r\n");
    EXPECT_TRUE(
        Exchange(m_nPort, ClientGet("al" + kEscapes, "M")).starts_with("HTTP/1.0 401 Unauthorized\r\n"));
    EXPECT_TRUE(Exchange(m_nPort, ClientGet("alice", "M" + kEscapes)).starts_with("SOURCETABLE 200 OK\r\n"));

    // A real session of the account: source, client, stream, both leave.
    int source = connect_loopback(m_nPort);
    std::string sourceText;
    ASSERT_TRUE(
        send_all(source, "SOURCE alice@" + kKey + " /MP\r\nSource-Agent: NTRIP t" + kEscapes + "\r\n\r\n"));
    ASSERT_TRUE(ReadUntil(source, sourceText, "ICY 200 OK\r\n"));
    int client = connect_loopback(m_nPort);
    std::string clientText;
    ASSERT_TRUE(send_all(client, ClientGet("alice", "MP")));
    ASSERT_TRUE(ReadUntil(client, clientText, "ICY 200 OK\r\n"));
    // The source's first block may have gone out before the client was attached: send until one arrives.
    ASSERT_TRUE(eventually([&] {
        send_all(source, "stream block");
        return ReadUntil(client, clientText, "stream block", 200);
    }));
    ::close(client);
    ::close(source);

    ASSERT_EQ(StopCaster(SIGTERM), 0) << Stderr();
    drel.stop();

    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(m_home / "#log")) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0027, 0u) << entry.path() << ": no access for others, no group write";
        if (!entry.is_regular_file()) continue;
        std::string text = read_file(entry.path());
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            bool lineEnd = (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                           (b == '\n' && i > 0 && text[i - 1] == '\r');
            ASSERT_FALSE((b < 0x20 || b == 0x7f) && !lineEnd)
                << entry.path() << " byte " << i << ": " << text.substr(i > 40 ? i - 40 : 0, 80);
        }
        all += text;
    }
    EXPECT_NE(all.find("NtripServer MP(alice) was connected("), std::string::npos) << all;
    EXPECT_NE(all.find("agent(NTRIP t.]0;owned..[2J.)"), std::string::npos) << all;
    EXPECT_NE(all.find("NtripClient MP(alice) was connected."), std::string::npos) << all;
    EXPECT_NE(all.find("Failed to mount:.]0;owned..[2J...@zz(alice) ."), std::string::npos) << all;
    const std::string basic = Base64Encode("alice:" + kKey);
    for (const std::string& text : {all, Stderr(), read_file(m_work / "totalpas.txt")}) {
        EXPECT_EQ(text.find(basic), std::string::npos);
        EXPECT_EQ(text.find(kEscapes.substr(0, 2)), std::string::npos);
    }
    EXPECT_EQ(all.find(kKey), std::string::npos) << all;
    EXPECT_EQ(Stderr().find(kKey), std::string::npos) << Stderr();
    // The statistics file keeps the account key (it keys the records) and is the caster's alone.
    struct stat st {};
    ASSERT_EQ(::stat((m_work / "totalpas.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_TRUE(ReadStat(m_work / "totalpas.txt", "alice@" + kKey, "MP@" + kKey).found);
}

// A kill -9 while a source streams: the light flush has already written its record with the
// open period, and the next start closes the period at that flush.
TEST_F(LogFilesTest, KillAfterStreamingKeepsTheRecordWithItsOnlineTime) {
    DrelProcess drel(m_home);
    ASSERT_TRUE(drel.wait_ready());
    StartCaster();
    ASSERT_TRUE(Serves()) << Stderr();

    int source = connect_loopback(m_nPort);
    std::string text;
    ASSERT_TRUE(send_all(source, "SOURCE alice@" + kKey + " /MP\r\n\r\n"));
    ASSERT_TRUE(ReadUntil(source, text, "ICY 200 OK\r\n"));
    const fs::path stat = m_work / "totalpas.txt";
    StatFields before;
    // Streams until a light flush has written at least 3 s of its online period.
    ASSERT_TRUE(eventually(
        [&] {
            send_all(source, "stream block");
            before = ReadStat(stat, "alice@" + kKey, "MP@" + kKey);
            return before.found && before.end == 0 && before.flushTime - before.begin >= 3;
        },
        std::chrono::seconds(30)))
        << read_file(stat);
    int status = StopCaster(SIGKILL);
    const int64_t killed = int64_t(time(nullptr));
    ::close(source);
    ASSERT_TRUE(WIFSIGNALED(status));
    StatFields atKill = ReadStat(stat, "alice@" + kKey, "MP@" + kKey);
    ASSERT_TRUE(atKill.found) << read_file(stat);
    std::printf("online %" PRId64 " s at the kill, %" PRId64 " s of it in the statistics file\n",
                killed - atKill.begin, atKill.flushTime - atKill.begin);

    // Started again (no argument), then stopped: the period is closed at the last light flush.
    StartCaster();
    ASSERT_TRUE(Serves()) << Stderr();
    ASSERT_EQ(StopCaster(SIGTERM), 0) << Stderr();
    StatFields after = ReadStat(stat, "alice@" + kKey, "MP@" + kKey);
    ASSERT_TRUE(after.found) << read_file(stat);
    EXPECT_EQ(after.begin, atKill.begin);
    EXPECT_EQ(after.end, atKill.flushTime);
    EXPECT_GE(after.end - after.begin, 3);
}

// Without a collector the caster still starts at once: its log handle never waits for one.
TEST_F(LogFilesTest, StartsWithoutACollector) {
    corvanetest::CPortReservation nobody; // held, never listened on: no collector answers
    write_file(m_home / "mlog.conf", "port=" + std::to_string(nobody.Port()) + "\r\n");
    auto start = std::chrono::steady_clock::now();
    StartCaster();
    // A generous bound: a handle that waited for the collector would take its connection
    // attempts (several seconds) before the port opens.
    ASSERT_TRUE(Serves(std::chrono::seconds(5))) << Stderr();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("the port answered %lld ms after the start\n", static_cast<long long>(ms.count()));
    EXPECT_EQ(StopCaster(SIGTERM), 0) << Stderr();
}

} // namespace
