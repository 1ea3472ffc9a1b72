// The real drel on a loopback port with a temporary home: records written raw and through the
// real libdrel end in the daily files byte for byte; broken records end only their own
// connection; the file table and the listener fail softly.
#include <regex>
#include <set>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "drel_process.h"
#include "logging/mlog.h"

using namespace corvane::testing;

namespace {

// 2026-12-12 23:59:59 UTC and one second later.
constexpr uint32_t kBeforeMidnight = 1797119999;
constexpr uint32_t kAfterMidnight = kBeforeMidnight + 1;

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pDrel = std::make_unique<DrelProcess>(home.path());
        ASSERT_TRUE(m_pDrel->wait_ready());
    }
    fs::path log(const char* dir, const char* day) {
        return home.path() / "#log" / dir / (std::string(day) + ".log");
    }
    bool file_is(const fs::path& p, const std::string& text) {
        return eventually([&] { return read_file(p) == text; });
    }
    std::string diagnostics() { return read_file(diagnostic_file(home.path())); }
    bool diagnostics_match(const std::string& pattern) {
        std::regex re(pattern);
        return eventually([&] { return std::regex_search(diagnostics(), re); });
    }
    uint16_t port() const { return m_pDrel->port(); }

    TempHome home;
    std::unique_ptr<DrelProcess> m_pDrel;
};

TEST_F(CollectorTest, RawRecordsAreFiledByCategoryAndTheirOwnDate) {
    int fd = connect_loopback(port());
    ASSERT_GE(fd, 0);
    std::string text256(256, 'x');
    ASSERT_TRUE(send_all(fd, wire_record(1, 234, kBeforeMidnight, 7, 77, "before") +
                                 wire_record(1, 235, kAfterMidnight, 8, 77, "after") +
                                 wire_record(1 | 0x8000, 5, kBeforeMidnight, 999, 78, "system bit") +
                                 wire_record(7, 6, kBeforeMidnight, 0, 79, "seven") +
                                 wire_record(3, 0, kBeforeMidnight, 1, 80, "cleaner") +
                                 wire_record(2, 12345, kBeforeMidnight, 1, 81, "tambo") +
                                 wire_record(1, 1, kBeforeMidnight, 1, 82,
                                             std::string("line\nfeed\rreturn\0nul\x1b[2J\x7f", 25)) +
                                 wire_record(1, 2, kBeforeMidnight, 1, 83, text256)));
    EXPECT_TRUE(file_is(log("NTRIP", "20261212"), "23:59:59.007 N234 [77]: before\r\n"
                                                  "23:59:59.001 N001 [82]: line.feed.return.nul.[2J.\r\n"
                                                  "23:59:59.001 N002 [83]: " +
                                                      text256 + "\r\n"));
    EXPECT_TRUE(file_is(log("NTRIP", "20261213"), "00:00:00.008 N235 [77]: after\r\n"));
    EXPECT_TRUE(file_is(log("system", "20261212"), "23:59:59.999 N005 [78]: system bit\r\n"
                                                   "23:59:59.000  006 [79]: seven\r\n"));
    EXPECT_TRUE(file_is(log("GARBAGE", "20261212"), "23:59:59.001 G000 [80]: cleaner\r\n"));
    EXPECT_TRUE(file_is(log("TAMBO", "20261212"), "23:59:59.001 D12345 [81]: tambo\r\n"));
    // The writer's connection stays open after good records.
    EXPECT_FALSE(closed_by_peer(fd, std::chrono::milliseconds(100)));
    ::close(fd);
}

// Each broken record ends its own connection with its message; the good record sent before it
// is written, nothing of the broken one is, and another writer is served throughout.
TEST_F(CollectorTest, BrokenRecordsEndOnlyTheirConnection) {
    std::string good = wire_record(1, 1, kBeforeMidnight, 0, 1, "good");
    std::string partial = wire_record(1, 9, kBeforeMidnight, 0, 9, "never written");
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        const char* message;
    } cases[] = {
        {"bad magic", wire_record(1, 9, kBeforeMidnight, 0, 9, "bad magic", -1, 0x1234), false,
         R"(drel: disconnect \d+ by bad magic number, peer id:127\.0\.0\.1\r\n)"},
        {"length 273", wire_record(1, 9, kBeforeMidnight, 0, 9, std::string(257, 'y')), false,
         R"(drel: disconnect \d+ by bad line \(too long\)\r\n)"},
        {"closes inside a header", partial.substr(0, 9), true,
         R"(drel: unexpected disconnect \d+ by FIN\r\n)"},
        {"closes inside a text", partial.substr(0, 20), true,
         R"(drel: unexpected disconnect \d+ by FIN\r\n)"},
        {"half a header then silence", partial.substr(0, 8), false,
         R"(drel: disconnect \d+ by timedout\r\n)"},
    };
    int other = connect_loopback(port());
    ASSERT_GE(other, 0);
    std::string expected;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_all(fd, good + c.bytes));
        if (c.close_after) ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(10)));
        if (std::string(c.name) == "half a header then silence") {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        }
        ::close(fd);
        EXPECT_TRUE(diagnostics_match(c.message));
        std::string line = "23:59:59.000 N" + std::string(round < 10 ? "00" : "0") + std::to_string(round) +
                           " [2]: other\r\n";
        ASSERT_TRUE(
            send_all(other, wire_record(1, static_cast<uint16_t>(round), kBeforeMidnight, 0, 2, "other")));
        expected += "23:59:59.000 N001 [1]: good\r\n" + line;
        EXPECT_TRUE(file_is(log("NTRIP", "20261212"), expected));
        ++round;
    }
    ::close(other);
}

TEST_F(CollectorTest, TwoWritersOfOneCategoryKeepEveryLine) {
    // Both writers' lines go to one daily file through two file-table entries; lines buffered
    // by one must never be written over by the other.
    int a = connect_loopback(port(), "127.0.0.1");
    int b = connect_loopback(port(), "127.0.0.2");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::set<std::string> want;
    for (int round = 0; round < 50; ++round) {
        std::string ra, rb;
        for (int i = 0; i < 5; ++i) {
            std::string ta = "a" + std::to_string(round) + "-" + std::to_string(i);
            std::string tb = "b" + std::to_string(round) + "-" + std::to_string(i);
            ra += wire_record(1, 1, kBeforeMidnight, 0, 1, ta);
            rb += wire_record(1, 1, kBeforeMidnight, 0, 2, tb);
            want.insert("23:59:59.000 N001 [1]: " + ta);
            want.insert("23:59:59.000 N001 [2]: " + tb);
        }
        ASSERT_TRUE(send_all(a, ra));
        ASSERT_TRUE(send_all(b, rb));
    }
    auto lines = [&] {
        std::set<std::string> got;
        std::istringstream in(read_file(log("NTRIP", "20261212")));
        for (std::string l; std::getline(in, l);)
            got.insert(l.substr(0, l.size() - 1));
        return got;
    };
    EXPECT_TRUE(eventually([&] { return lines().size() >= want.size(); }));
    EXPECT_EQ(lines(), want);
    ::close(a);
    ::close(b);
}

TEST_F(CollectorTest, FullFileTableRefusesNewPairsButKeepsServing) {
    // 13 writer addresses x 4 categories = 52 pairs; the table holds 50.
    std::vector<int> fds;
    int pair = 0;
    for (int host = 1; host <= 13; ++host) {
        std::string from = "127.0.0." + std::to_string(host);
        int fd = connect_loopback(port(), from.c_str());
        ASSERT_GE(fd, 0) << from;
        fds.push_back(fd);
        for (uint16_t cat = 0; cat < 4; ++cat) {
            ASSERT_TRUE(send_all(fd, wire_record(cat, static_cast<uint16_t>(pair), kBeforeMidnight, 0,
                                                 static_cast<uint32_t>(host), "p")));
            ++pair;
            // One pair per pass keeps the arrival order (and so the refused pairs) fixed.
            ASSERT_TRUE(eventually([&] {
                size_t n = 0;
                for (const char* d : {"system", "NTRIP", "TAMBO", "GARBAGE"}) {
                    std::string t = read_file(log(d, "20261212"));
                    n += static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
                }
                return n == static_cast<size_t>(std::min(pair, 50));
            }));
        }
    }
    // The lines of the refused pairs come after the 50th line is in: wait for the report.
    EXPECT_TRUE(diagnostics_match(R"(mlog: fa table exceeded\r\n)"));
    ASSERT_TRUE(send_all(fds[12], wire_record(3, 998, kBeforeMidnight, 0, 13, "refused again")));
    ASSERT_TRUE(send_all(fds[0], wire_record(1, 999, kBeforeMidnight, 0, 1, "still served")));
    EXPECT_TRUE(eventually([&] {
        return read_file(log("NTRIP", "20261212")).find("N999 [1]: still served\r\n") != std::string::npos;
    }));
    std::string diag = diagnostics();
    size_t first = diag.find("mlog: fa table exceeded");
    EXPECT_EQ(diag.find("mlog: fa table exceeded", first + 1), std::string::npos) << "reported once";
    // The refused pairs are the last two (host 13, categories 2 and 3); earlier pairs still work.
    EXPECT_EQ(read_file(log("TAMBO", "20261212")).find("[13]"), std::string::npos);
    EXPECT_EQ(read_file(log("GARBAGE", "20261212")).find("[13]"), std::string::npos);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(CollectorTest, PidFileAndCleanStopOnSigterm) {
    EXPECT_EQ(read_file(home.path() / "var/run/mlogd.pid"), std::to_string(m_pDrel->pid()) + "\n");
    // The port it bound (mlog.conf said 0) is reported beside the pid, and gone after the stop.
    EXPECT_EQ(read_file(home.path() / "var/run/mlogd.port"), std::to_string(port()) + "\n");
    int fd = connect_loopback(port());
    ASSERT_TRUE(send_all(fd, wire_record(1, 1, kBeforeMidnight, 0, 1, "last")));
    EXPECT_TRUE(file_is(log("NTRIP", "20261212"), "23:59:59.000 N001 [1]: last\r\n"));
    int status = m_pDrel->stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(home.path() / "var/run/mlogd.port"));
    // The writer sees the collector's end of the connection.
    EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
    ::close(fd);
}

// Log lines carry user names and peer addresses: what the collector creates is for its own
// user and group only.
TEST_F(CollectorTest, CreatesFoldersAndFilesForItsUserAndGroupOnly) {
    int fd = connect_loopback(port());
    ASSERT_TRUE(send_all(fd, wire_record(1, 1, kBeforeMidnight, 0, 1, "mode")));
    ASSERT_TRUE(file_is(log("NTRIP", "20261212"), "23:59:59.000 N001 [1]: mode\r\n"));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return fs::exists(diagnostic_file(home.path())); }));
    using fs::perms;
    const perms dir = perms::owner_all | perms::group_read | perms::group_exec;
    const perms file = perms::owner_read | perms::owner_write | perms::group_read;
    struct Case {
        fs::path path;
        perms want;
    } cases[] = {{home.path() / "#log", dir},          {home.path() / "#log/NTRIP", dir},
                 {log("NTRIP", "20261212"), file},     {home.path() / "var/log/system", dir},
                 {diagnostic_file(home.path()), file}, {home.path() / "var/run/mlogd.pid", file}};
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(fs::status(c.path).permissions()), static_cast<int>(c.want))
            << c.path << " (modes in decimal)";
}

TEST(CollectorStartTest, UnusableListenAddressEndsTheCollectorQuietly) {
    TempHome home;
    DrelProcess drel(home.path(), 0, "mlogd_ip=not-an-address\n");
    ASSERT_TRUE(eventually([&] { return drel.exited(); }));
    ASSERT_TRUE(WIFEXITED(drel.status()));
    EXPECT_EQ(WEXITSTATUS(drel.status()), 1);
    EXPECT_EQ(read_file(diagnostic_file(home.path())), "");
}

// Lines written through the real library.
class LibraryTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        ASSERT_EQ(mlog_set_home(home.path().c_str()), 0);
    }
    static std::string tid() { return std::to_string(static_cast<unsigned>(syscall(SYS_gettid))); }
    // The file holds exactly `lines` (each after a time prefix of the current day).
    bool file_lines(const char* dir, const std::vector<std::string>& lines) {
        time_t now = time(nullptr);
        tm t{};
        gmtime_r(&now, &t);
        char day[48];
        std::snprintf(day, sizeof day, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        std::string pattern;
        for (const std::string& l : lines)
            pattern += R"(\d\d:\d\d:\d\d\.\d\d\d )" + l + "\r\n";
        std::regex re(pattern);
        fs::path p = log(dir, day);
        return eventually([&] { return std::regex_match(read_file(p), re); });
    }
};

TEST_F(LibraryTest, CategoriesSystemBitAndLettersThroughTheLibrary) {
    MlogHandle caster{}, cleaner{}, other{};
    ASSERT_EQ(mlog_init(1, &caster, 0), 0);
    ASSERT_EQ(mlog_init(3, &cleaner, 0), 0);
    ASSERT_EQ(mlog_init(7, &other, 0), 0);
    EXPECT_EQ(mlog(&caster, 5, 234, "Remove put client. %d", 5), 0);
    EXPECT_EQ(mlog(&caster, 5, 888, "text %s", "with\nLF\x1b[31m\a\x7f"), 0);
    EXPECT_EQ(mlog_sys(&caster, 5, 333, "system line"), 0);
    EXPECT_EQ(mlog(&cleaner, 9, 0, "remove: %s", "/x/y"), 0);
    EXPECT_EQ(mlog(&other, 5, 7, "seven"), 0);
    EXPECT_EQ(mlog(&caster, 11, 1, "filtered"), 0);
    std::string t = "\\[" + tid() + "\\]: ";
    EXPECT_TRUE(file_lines(
        "NTRIP", {"N234 " + t + "Remove put client\\. 5", "N888 " + t + "text with\\.LF\\.\\[31m\\.\\."}));
    EXPECT_TRUE(file_lines("system", {"N333 " + t + "system line", " 007 " + t + "seven"}));
    EXPECT_TRUE(file_lines("GARBAGE", {"G000 " + t + "remove: /x/y"}));
    for (MlogHandle* h : {&caster, &cleaner, &other})
        EXPECT_EQ(mlog_close(h), 0);
}

// Today's daily file of a category (UTC, as the collector runs with TZ=UTC).
fs::path today_log(const fs::path& home, const char* dir) {
    time_t now = time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char name[48];
    std::snprintf(name, sizeof name, "%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return home / "#log" / dir / name;
}

// Lines logged until one of them is found in today's caster file (within limit).
bool logged_until_filed(MlogHandle& h, const fs::path& home, const char* tag, std::chrono::seconds limit) {
    int n = 0;
    return eventually(
        [&] {
            mlog(&h, 5, 2, "%s %d", tag, n++);
            return read_file(today_log(home, "NTRIP")).find(std::string("]: ") + tag + " ") !=
                   std::string::npos;
        },
        limit);
}

// A collector stopped with SIGSTOP takes nothing; the library's send into it waits up to its
// limit. On an asynchronous handle only the delivery thread waits: every mlog call returns at
// once, and lines reach the files again once the collector runs on.
TEST_F(LibraryTest, AsyncCallersStayPromptWhileTheCollectorIsStopped) {
    MlogHandle caster{};
    ASSERT_EQ(mlog_init(1, &caster, 1), 0);
    ASSERT_EQ(mlog_set_async(&caster, 256), 0);
    const std::string pad(200, 'p');
    double slowest = 0;
    int n = 0;
    auto log_for = [&](std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            auto t0 = std::chrono::steady_clock::now();
            mlog(&caster, 5, 1, "line %d %s", n++, pad.c_str());
            slowest = std::max(slowest,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    log_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(logged_until_filed(caster, home.path(), "healthy", std::chrono::seconds(10)));
    pid_t pid = m_pDrel->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    {
        // Resumed on every path: a stopped collector would never take the SIGTERM of the fixture.
        std::unique_ptr<pid_t, void (*)(pid_t*)> resume(&pid, [](pid_t* p) { ::kill(*p, SIGCONT); });
        // Past the 3 s send limit: the buffers fill within a second at this rate.
        log_for(std::chrono::milliseconds(4500));
    }
    EXPECT_LT(slowest, 1.0) << "an mlog call waited for the stopped collector";
    // The failed send started the 5 s back-off; lines are filed again after it.
    EXPECT_TRUE(logged_until_filed(caster, home.path(), "resumed", std::chrono::seconds(20)));
    EXPECT_EQ(mlog_close(&caster), 0);
}

// Start-up without a collector: the handle is ready at once, and lines reach the collector's
// files once it runs, with no further call.
TEST(CollectorLibraryStartTest, AsyncHandleStartsAtOnceAndDeliversOnceTheCollectorRuns) {
    TempHome home;
    // The library learns the port before the collector runs: one held for it.
    corvanetest::CPortReservation held;
    const uint16_t port = static_cast<uint16_t>(held.Port());
    ASSERT_GT(port, 0);
    write_file(home.path() / "mlog.conf", "port=" + std::to_string(port) + "\n");
    ASSERT_EQ(mlog_set_home(home.path().c_str()), 0);
    MlogHandle caster{};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(mlog_init(1, &caster, 1), 0);
    ASSERT_EQ(mlog_set_async(&caster, 256), 0);
    EXPECT_EQ(mlog(&caster, 5, 1, "before the collector"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    DrelProcess drel(home.path(), port);
    ASSERT_TRUE(drel.wait_ready());
    EXPECT_TRUE(logged_until_filed(caster, home.path(), "started", std::chrono::seconds(20)));
    EXPECT_EQ(mlog_close(&caster), 0);
}

} // namespace
