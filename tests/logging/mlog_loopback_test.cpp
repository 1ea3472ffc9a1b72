// The library against a loopback listener playing the collector: the byte stream, the fallback,
// reconnection, a stalled or stopped collector, closing, threads and the companion hooks.
#include "fake_collector.h"
#include "mlog_internal.h"
#include "runtime/ntrt_fixture.h"
#include "runtime/ntrt_testing.h"

#include <algorithm>
#include <dlfcn.h>
#include <map>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One call received by the runtime's event hook: its type and its text.
struct Event {
    ntrt::EventType type;
    std::string text;
};
std::mutex g_events_lock;
// The hook may run on a library thread as well as the test thread, hence the mutex.
std::vector<Event> g_events; // guarded by g_events_lock

// Returns a copy taken under the lock, so callers can iterate while other threads keep appending.
std::vector<Event> events() {
    std::lock_guard<std::mutex> g(g_events_lock);
    return g_events;
}

// rfind(prefix, 0) == 0 is a starts-with test: a backward search from position 0 can match only at
// 0.
size_t count_events(const std::string& prefix) {
    auto all = events();
    return size_t(
        std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.text.rfind(prefix, 0) == 0; }));
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Fixture that captures every event the library raises and writes mlog.conf into the temporary
// home.
class Loopback : public TempHome {
protected:
    // Events are cleared first so that counts reflect only the current test; the hook also checks
    // that every event comes from "Corvane/Internal".
    void SetUp() override {
        TempHome::SetUp();
        {
            std::lock_guard<std::mutex> g(g_events_lock);
            g_events.clear();
        }
        ntrt::testing::set_event_hook([](ntrt::EventType type, const char* source, const char* text) {
            EXPECT_STREQ(source, "Corvane/Internal");
            std::lock_guard<std::mutex> g(g_events_lock);
            g_events.push_back({type, text});
        });
    }
    void TearDown() override {
        // The hook is removed before the home goes, so events raised after the test no longer
        // reach g_events.
        ntrt::testing::set_event_hook(nullptr);
        TempHome::TearDown();
    }
    void configure(uint16_t port, const std::string& extra = "") {
        write_file("mlog.conf", extra + "port=" + std::to_string(port) + "\r\n");
    }
    MlogHandle h{};
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-overflow"

// Each record on the wire is a 16-byte header followed by its text, with no terminator;
// parse_records splits them back apart.
TEST_F(Loopback, RecordsOnTheWire) {
    FakeCollector collector;
    ASSERT_TRUE(collector.ok());
    configure(collector.port());
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    ASSERT_GE(h.socket, 0);

    const std::string a300(300, 'a'), b300(300, 'b');
    struct Expect {
        bool sent;
        uint16_t code, category;
        std::string text;
    };
    std::vector<Expect> expected;
    // Every call must return 0 and leave the caller's errno alone; only lines marked as sent are
    // expected on the wire.
    auto check = [&](int rc, Expect e) {
        EXPECT_EQ(rc, 0) << e.text;
        EXPECT_EQ(errno, 4321) << "errno is the caller's";
        if (e.sent) expected.push_back(e);
    };
    errno = 4321;
    check(mlog(&h, 6, 333, "Accept %d", 7), {true, 333, 1, "Accept 7"});
    check(mlog(&h, 10, 777, "at the threshold"), {true, 777, 1, "at the threshold"});
    check(mlog(&h, 11, 1, "above the threshold"), {false, 0, 0, ""});
    // The code keeps only 16 bits: 70000 - 65536 = 4464.
    check(mlog(&h, 5, 70000, "big code"), {true, 4464, 1, "big code"});
    // mlog_sys sets bit 0x8000 of the category, so 0x8000 | 1 = 0x8001.
    check(mlog_sys(&h, 5, 888, "sys %s", "line"), {true, 888, 0x8001, "sys line"});
    check(mlog(&h, 5, 222, "Remove put client. %d\r\n", 5), {true, 222, 1, "Remove put client. 5.."});
    // The text is cut at 255 bytes whether it comes from the format or from an argument.
    check(mlog(&h, 5, 1, a300.c_str()), {true, 1, 1, std::string(255, 'a')});
    check(mlog(&h, 5, 2, "%s", b300.c_str()), {true, 2, 1, std::string(255, 'b')});
    // An argument is copied as is: its "%d" is not expanded.
    check(mlog(&h, 5, 2, "%s", "given\tas is %d"), {true, 2, 1, "given\tas is %d"});
    check(mlog(&h, 5, 3, "tab\there %s", "arg\twith tab"), {true, 3, 1, "tab.here arg\twith tab"});
    check(mlog(&h, 5, 4, "温度 %d°", 5), {true, 4, 1, "温度 5°"});
    // An empty or null format sends nothing, yet the call still returns 0.
    check(mlog(&h, 5, 5, ""), {false, 0, 0, ""});
    const char* none = nullptr;
    check(mlog(&h, 5, 6, none), {false, 0, 0, ""});

    size_t total = 0;
    for (const Expect& e : expected)
        total += 16 + e.text.size();
    // Waits until the sum of 16 + text length over the sent lines has arrived.
    ASSERT_TRUE(collector.wait_bytes(total));
    size_t rest = 0;
    auto records = parse_records(collector.bytes(), &rest);
    // rest == 0 means the stream ends on a record boundary, with no partial record.
    EXPECT_EQ(rest, 0u);
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const WireRecord& r = records[i];
        EXPECT_EQ(r.length, 16 + expected[i].text.size());
        EXPECT_EQ(r.code, expected[i].code);
        EXPECT_EQ(r.category, expected[i].category);
        EXPECT_EQ(r.text, expected[i].text);
        // The test fixes the top five bits of stamp to the pattern in 0x9800 and bounds the low
        // eleven bits below 1000.
        EXPECT_EQ(r.stamp & 0xF800, 0x9800);
        EXPECT_LT(r.stamp & 0x7FF, 1000);
        // seconds is within 5 s of the wall clock, and thread is the kernel thread id of the
        // logging thread.
        EXPECT_LE(std::llabs(int64_t(r.seconds) - int64_t(time(nullptr))), 5);
        EXPECT_EQ(r.thread, uint32_t(gettid()));
    }
    // Exactly one connection was made, and it came from loopback.
    EXPECT_EQ(collector.peers(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(events().empty());
    mlog_close(&h);
}

TEST_F(Loopback, FallbackWhileTheCollectorIsDown) {
    // closed_port is bound but not listening, so each connection attempt is refused at once.
    configure(FakeCollector::closed_port());
    ASSERT_EQ(mlog_init(1, &h, 1), 0);
    auto t0 = Clock::now();
    errno = 77;
    // -1 means the line went to the fallback instead of the collector; errno is still the
    // caller's.
    EXPECT_EQ(mlog(&h, 5, 222, "Remove put client. %d", 5), -1);
    EXPECT_EQ(errno, 77);
    EXPECT_EQ(mlog(&h, 5, 223, "second line"), -1);
    EXPECT_EQ(mlog_sys(&h, 5, 7, "system line"), -1);
    EXPECT_EQ(mlog_fatal(&h, 5, 8, "fatal line"), -1);
    // A filtered fatal line returns 0 even while the collector is down.
    EXPECT_EQ(mlog_fatal(&h, 11, 8, "filtered"), 0);
    // The delivery makes one attempt; the lines after it go straight to the fallback.
    EXPECT_LT(seconds_since(t0), 2.0);
    // Only one connect event: the lines after the first failure do not try again.
    EXPECT_EQ(count_events("drel: connect: "), 1u);
    std::vector<std::string> lines;
    for (const Event& e : events())
        if (e.text.rfind("drel:", 0) != 0) {
            EXPECT_EQ(e.type, ntrt::EventType::Information);
            lines.push_back(e.text);
        }
    // The fallback text is "N" plus the code in three digits for mlog, and "SX" plus the code for
    // mlog_sys and mlog_fatal; code 7 becomes "SX007".
    EXPECT_EQ(lines, (std::vector<std::string>{"N222 Remove put client. 5", "N223 second line",
                                               "SX007 system line", "SX008 fatal line"}));
    EXPECT_EQ(count_events("drel: connect: Connection refused"), 1u);

    // mlog_init with connecting keeps four attempts, 2 s apart.
    t0 = Clock::now();
    // Four attempts 2 s apart leave three gaps, at least 6 s (5.9 allows for timer slack), and add
    // four connect events to the earlier one.
    EXPECT_EQ(mlog_init(1, &h, 0), -1);
    EXPECT_GE(seconds_since(t0), 5.9);
    EXPECT_EQ(count_events("drel: connect: "), 5u);
}

TEST_F(Loopback, ReconnectsAfterTheCollectorRestartsAndNeverSendsALineTwice) {
    auto first = std::make_unique<FakeCollector>();
    ASSERT_TRUE(first->ok());
    uint16_t port = first->port();
    configure(port);
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    int n = 0;
    ASSERT_EQ(mlog(&h, 5, 1, "line %d", n++), 0);
    ASSERT_TRUE(first->wait_bytes(16 + 6));
    // stop() closes both the listener and the accepted connection.
    first->stop();
    std::string first_bytes = first->bytes();

    // Lines go on until a connection attempt has failed (the back-off has begun).
    for (int i = 0; i < 200 && count_events("drel: connect: ") == 0; ++i) {
        mlog(&h, 5, 1, "line %d", n++);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(count_events("drel: connect: "), 1u);
    FakeCollector second(port);
    ASSERT_TRUE(second.ok());
    // The second collector already listens, but the back-off stops any attempt, so this line goes
    // to the fallback and nothing is accepted.
    EXPECT_EQ(mlog(&h, 5, 1, "line %d", n++), -1) << "still backing off";
    EXPECT_EQ(second.accepted(), 0);
    auto t0 = Clock::now();
    int rc = -1;
    // Retries every 100 ms, for up to 15 s, until a line is sent again.
    while (rc != 0 && seconds_since(t0) < 15) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rc = mlog(&h, 5, 1, "line %d", n++);
    }
    ASSERT_EQ(rc, 0) << "a later line reconnects by itself";
    ASSERT_TRUE(second.wait_bytes(16 + 5));
    mlog_close(&h);

    // Every line is in exactly one place: the first collector, the second, or the fallback.
    std::map<std::string, int> seen;
    // Each line text is counted from both collectors' streams and from the fallback, where "N001 "
    // is stripped first.
    for (const std::string& bytes : {first_bytes, second.bytes()})
        for (const WireRecord& r : parse_records(bytes))
            ++seen[r.text];
    for (const Event& e : events())
        if (e.text.rfind("N001 ", 0) == 0) ++seen[e.text.substr(5)];
    // All n texts differ by their number, so n keys prove no line was lost, and counts of 1 prove
    // none was sent twice.
    EXPECT_EQ(int(seen.size()), n);
    for (const auto& [text, times] : seen)
        EXPECT_EQ(times, 1) << text;
}

TEST_F(Loopback, ALineAfterTheCollectorClosedTheConnectionGoesOnAFreshOne) {
    auto first = std::make_unique<FakeCollector>();
    ASSERT_TRUE(first->ok());
    uint16_t port = first->port();
    configure(port);
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    ASSERT_EQ(mlog(&h, 5, 1, "before"), 0);
    ASSERT_TRUE(first->wait_bytes(16 + 6));
    // Destroying the collector closes its end of the connection while the library still holds its
    // own.
    first.reset();
    FakeCollector second(port);
    ASSERT_TRUE(second.ok());
    // The old connection would still take the bytes, which nobody would ever read.
    EXPECT_EQ(mlog(&h, 5, 1, "after"), 0);
    ASSERT_TRUE(second.wait_bytes(16 + 5));
    auto records = parse_records(second.bytes());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "after");
    // No events means no fallback line and no failed connect.
    EXPECT_TRUE(events().empty());
    mlog_close(&h);
}

// The stalled collector accepts but never reads, so lines fill the kernel buffers until a send
// gives up.
TEST_F(Loopback, AStalledCollectorCostsALineAtMostTheSendLimit) {
    FakeCollector collector(0, FakeCollector::Mode::Stall);
    ASSERT_TRUE(collector.ok());
    configure(collector.port());
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    const std::string text(255, 's');
    double slowest = 0;
    int rc = 0, lines = 0;
    // The cap of 20000 ends the loop even if the buffers never fill.
    while (rc == 0 && lines < 20000) {
        auto t0 = Clock::now();
        rc = mlog(&h, 5, 9, "%d %s", lines++, text.c_str());
        slowest = std::max(slowest, seconds_since(t0));
    }
    ASSERT_EQ(rc, -1) << "the buffers filled up and a send gave up";
    // No single line waited longer than the send limit allows.
    EXPECT_LT(slowest, 10.0);
    EXPECT_EQ(h.socket, -1) << "the connection is dropped";
    // The line whose send gave up is the last one, numbered lines - 1, and it reached the fallback
    // exactly once.
    EXPECT_EQ(count_events("N009 " + std::to_string(lines - 1) + " "), 1u);
    auto t0 = Clock::now();
    // Right after the failure the back-off is in force, so no new attempt is made and the call
    // returns quickly.
    EXPECT_EQ(mlog(&h, 5, 9, "next"), -1);
    EXPECT_LT(seconds_since(t0), 1.0) << "no new attempt while backing off";
    EXPECT_EQ(collector.accepted(), 1);
}

TEST_F(Loopback, CloseWaitsForTheCollectorToCloseButNotForever) {
    {
        // With a 300 ms close delay, the collector closes its end 300 ms after the library's end
        // of stream.
        FakeCollector collector(0, FakeCollector::Mode::Read, "127.0.0.1", 300);
        configure(collector.port());
        ASSERT_EQ(mlog_init(1, &h, 0), 0);
        ASSERT_EQ(mlog(&h, 5, 1, "bye"), 0);
        EXPECT_EQ(mlog_close(&h), 0);
        EXPECT_TRUE(collector.closed_one()) << "returns only after the collector closed its end";
        EXPECT_EQ(h.socket, -1);
        EXPECT_EQ(parse_records(collector.bytes()).size(), 1u);
        // After a close, a later line opens a new connection by itself.
        EXPECT_EQ(mlog(&h, 5, 1, "again"), 0) << "a later line reconnects";
        mlog_close(&h);
    }
    // A collector that never closes: mlog_close must give up within a bounded time.
    FakeCollector stuck(0, FakeCollector::Mode::NeverClose);
    configure(stuck.port());
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(mlog_close(&h), 0);
    EXPECT_LT(seconds_since(t0), 8.0);
    EXPECT_EQ(h.socket, -1);
}

TEST_F(Loopback, FatalSendsOnTheOpenConnectionOnly) {
    FakeCollector collector;
    configure(collector.port());
    // Last argument 1: no connection is made yet.
    ASSERT_EQ(mlog_init(1, &h, 1), 0);
    EXPECT_EQ(mlog_fatal(&h, 1, 5, "no connection yet"), -1) << "never connects";
    EXPECT_EQ(collector.accepted(), 0);
    ASSERT_GE(mlog_connect(&h), 0);
    // When it is sent, mlog_fatal returns the record length: 16 + 12 for "going down 1".
    EXPECT_EQ(mlog_fatal(&h, 1, 5, "going down %d", 1), 16 + 12);
    ASSERT_TRUE(collector.wait_bytes(28));
    auto records = parse_records(collector.bytes());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, 0x8001);
    EXPECT_EQ(records[0].text, "going down 1");
    collector.stop();
    // With the collector gone, the fatal line goes to the fallback as "SX005 ..." and the
    // connection is dropped.
    EXPECT_EQ(mlog_fatal(&h, 1, 5, "after the collector left"), -1) << "not reported as sent";
    EXPECT_EQ(count_events("SX005 after the collector left"), 1u);
    EXPECT_EQ(h.socket, -1);
    mlog_close(&h);
}

// Synchronous and asynchronous handles alike: every line arrives once, whole, in each thread's
// order, stamped with the id of the thread that logged it.
TEST_F(Loopback, ThreadsNeverInterleaveRecords) {
    // The same body runs synchronously and then asynchronously, with a fresh collector each pass
    // and h reused after mlog_close.
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        FakeCollector collector;
        configure(collector.port());
        ASSERT_EQ(mlog_init(1, &h, 0), 0);
        constexpr int kThreads = 4, kLines = 250;
        if (async) {
            // The bound equals the total number of lines, so no line can be dropped.
            ASSERT_EQ(mlog_set_async(&h, kThreads * kLines), 0);
        }
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        std::vector<uint32_t> tids(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread writes its own slot before it is joined, and the slots are read only
                // after the join.
                tids[size_t(t)] = uint32_t(gettid());
                for (int i = 0; i < kLines; ++i)
                    if (mlog(&h, 5, 100 + t, "thread %d line %d %s", t, i,
                             std::string(size_t(i % 200), 'p').c_str()) != 0)
                        ++failures;
            });
        // Setting the level concurrently to its current value, 10, must not disturb logging;
        // level-5 lines still pass.
        std::thread level_changer([&] {
            for (int i = 0; i < 100; ++i)
                mlog_set_loglevel(&h, 10);
        });
        for (auto& th : threads)
            th.join();
        level_changer.join();
        EXPECT_EQ(failures.load(), 0);
        mlog_close(&h); // an asynchronous handle delivers its queue before it closes
        auto records = parse_records(collector.bytes());
        ASSERT_EQ(records.size(), size_t(kThreads * kLines));
        std::map<int, int> next;
        for (const WireRecord& r : records) {
            // code - 100 gives the thread index; %*d skips the thread number in the text.
            int t = r.code - 100, i = -1;
            ASSERT_EQ(sscanf(r.text.c_str(), "thread %*d line %d", &i), 1) << r.text;
            EXPECT_EQ(i, next[t]++) << "per-thread order";
            EXPECT_EQ(r.thread, tids[size_t(t)]);
        }
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(Loopback, AsyncSwitchRefusesBadArguments) {
    struct Case {
        MlogHandle* handle;
        size_t bound;
    } cases[] = {{nullptr, 16}, {&h, 0}, {&h, 65537}};
    configure(FakeCollector::closed_port());
    ASSERT_EQ(mlog_init(1, &h, 1), 0);
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(mlog_set_async(c.handle, c.bound), -1) << c.bound;
        EXPECT_EQ(errno, EINVAL);
    }
    // After the refusals the handle stays synchronous: the line fails over to the fallback and
    // returns -1.
    EXPECT_EQ(mlog(&h, 5, 1, "still synchronous"), -1);
    EXPECT_EQ(count_events("N001 still synchronous"), 1u);
}

// Start-up without a collector: neither mlog_init nor the switch nor a line waits for the
// connection attempts, and every line ends in the fallback, in order, none lost.
TEST_F(Loopback, AsyncStartWithoutACollectorWaitsForNothingAndLosesNoLine) {
    configure(FakeCollector::closed_port());
    auto t0 = Clock::now();
    ASSERT_EQ(mlog_init(1, &h, 1), 0);
    ASSERT_EQ(mlog_set_async(&h, 16), 0);
    errno = 55;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(mlog(&h, 5, 222, "line %d", i), 0) << "queued";
    EXPECT_EQ(errno, 55);
    EXPECT_LT(seconds_since(t0), 1.0);
    // The close delivers the queue into the fallback before returning, which the checks below rely
    // on.
    EXPECT_EQ(mlog_close(&h), 0);
    std::vector<std::string> lines;
    for (const Event& e : events())
        if (e.text.rfind("N222 ", 0) == 0) lines.push_back(e.text);
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lines[size_t(i)], "N222 line " + std::to_string(i));
    EXPECT_EQ(count_events("drel: connect: "), 1u) << "one attempt, then the back-off";
    // After the close the handle is synchronous again.
    EXPECT_EQ(mlog(&h, 5, 223, "after close"), -1);
    EXPECT_EQ(count_events("N223 after close"), 1u);
}

// A collector that takes nothing: the delivery thread waits out the send limit, but the thread
// that logs never waits; lines beyond the bound are dropped, and the drops are reported exactly.
TEST_F(Loopback, AsyncHandleNeverMakesTheCallerWaitForAStalledCollector) {
    FakeCollector collector(0, FakeCollector::Mode::Stall);
    ASSERT_TRUE(collector.ok());
    configure(collector.port());
    ASSERT_EQ(mlog_init(1, &h, 1), 0);
    ASSERT_EQ(mlog_set_async(&h, 64), 0);
    const std::string text(200, 's');
    double slowest = 0;
    int queued = 0, dropped = 0;
    auto start = Clock::now();
    // Past the 3 s send limit, so that the delivery thread has certainly been stuck in a send.
    for (int i = 0; seconds_since(start) < 4.5; ++i) {
        auto t0 = Clock::now();
        int rc = mlog(&h, 5, 9, "%d %s", i, text.c_str());
        slowest = std::max(slowest, seconds_since(t0));
        (rc == 0 ? queued : dropped)++;
        // The 1 ms pause paces the producer so the run spans the send limit without an enormous
        // count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(slowest, 1.0) << "a caller waited for the collector";
    EXPECT_GT(dropped, 0) << "the stall did not fill the queue";
    EXPECT_GE(count_events("N009 "), 1u) << "the line whose send timed out went to the fallback";
    auto t0 = Clock::now();
    EXPECT_EQ(mlog_close(&h), 0);
    EXPECT_LT(seconds_since(t0), 10.0);
    unsigned long long reported = 0;
    for (const Event& e : events()) {
        unsigned long long n = 0;
        // The return value is 1 once "N000 " and a number match; the words after %llu do not
        // change it.
        if (sscanf(e.text.c_str(), "N000 %llu log lines dropped: the log queue was full", &n) == 1)
            reported += n;
    }
    // Every drop is reported; the reports seen here are those that went to the fallback. On a
    // slow machine the close can outlast the 5 s back-off, and a report then goes over a new
    // connection into the stalled collector's receive buffer, which nobody reads.
    EXPECT_GT(reported, 0u);
    // The reports never exceed the drops seen by this caller.
    EXPECT_LE(reported, (unsigned long long)dropped);
    // More lines than the bound of 64 were queued, so the delivery thread took lines while the
    // caller was logging.
    EXPECT_GT(queued, 64);
}

TEST_F(Loopback, BindsToTheOwnAddressForARemoteCollector) {
    FakeCollector collector(0, FakeCollector::Mode::Read, "127.0.0.2");
    ASSERT_TRUE(collector.ok());
    configure(collector.port(), "server=127.0.0.2\n");
    write_file("#hostname", "otherhost\n");
    write_file("#ipaddress", "127.0.0.3\n");
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    mlog_close(&h);
    EXPECT_EQ(collector.peers(), std::vector<std::string>{"127.0.0.3"});
}

TEST_F(Loopback, CompanionHooksAreCalledOnlyWhenTheModuleIsLoaded) {
    FakeCollector collector;
    configure(collector.port());
    ASSERT_EQ(mlog_init(1, &h, 0), 0);
    // Without the module, mlog_set_loglevel returns 0.
    EXPECT_EQ(mlog_set_loglevel(&h, 3), 0) << "no module: no hook";
    mlog_close(&h);

    // RTLD_GLOBAL makes the stub's symbols visible to lookups from the library.
    void* module = dlopen(MDB_STUB_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto counts = reinterpret_cast<void (*)(int*, int*, MlogHandle**)>(dlsym(module, "mdb_stub_counts"));
    ASSERT_NE(counts, nullptr);
    int inits = 0, closes = 0;
    MlogHandle* last = nullptr;
    // The stub's mdb_set_loglevel returns 40 + level, so 47 shows that its result is passed back,
    // while the handle still takes level 7.
    EXPECT_EQ(mlog_set_loglevel(&h, 7), 47) << "the hook's result is returned";
    EXPECT_EQ(h.level, 7);
    // Connecting calls mdblog_init with this handle.
    ASSERT_GE(mlog_connect(&h), 0);
    counts(&inits, &closes, &last);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(last, &h);
    mlog_close(&h);
    counts(&inits, &closes, &last);
    EXPECT_EQ(closes, 1);
    // With hooks off (0), connecting and closing call neither stub function; mlog_open has them
    // on, so inits becomes 2 and closes stays 1.
    ASSERT_GE(mlog_connect_ex(&h, 0), 0);
    mlog_close_ex(&h, 0);
    ASSERT_EQ(mlog_open(&h), 0);
    counts(&inits, &closes, &last);
    EXPECT_EQ(inits, 2) << "hooks off calls nothing; mlog_open has them on";
    EXPECT_EQ(closes, 1);
    mlog_close(&h);
    dlclose(module);
}

#pragma GCC diagnostic pop

} // namespace
