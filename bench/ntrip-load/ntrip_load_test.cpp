// The load tool's own correctness: its frames are RTCM 3 as real stations send it, and its
// stream checker calls a stream exact exactly when it is.
#include "LatencyHistogram.h"
#include "LoadFrame.h"
#include "LoadOptions.h"
#include "ProcStat.h"
#include "StreamChecker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace corvane::load;

namespace {

// A missing file gives an empty vector, which the test then reports as a failure.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frames with a good CRC-24Q in a byte stream, hunting byte by byte as a caster's analyser does.
size_t CountGoodFrames(const std::vector<uint8_t>& d) {
    // Each RTCM 3 frame is 3 header bytes, a 10-bit payload length, the payload, and a 3-byte
    // CRC-24Q over header and payload. For example, a length of 94 makes a 100-byte frame.
    size_t good = 0;
    for (size_t i = 0; i + 6 <= d.size();) {
        const size_t len = ((d[i + 1] & 0x03u) << 8) | d[i + 2];
        // The 6 bits after the preamble must be zero and the whole frame must fit. Only then is
        // the CRC checked. Any mismatch moves on by one byte, as a resyncing reader would.
        if (d[i] == kPreamble && (d[i + 1] & 0xFC) == 0 && i + len + 6 <= d.size() &&
            Crc24q(&d[i], len + 3) == ReadBe(&d[i + len + 3], 3)) {
            ++good;
            // A good frame is skipped as a whole, so bytes inside it are never taken as a
            // preamble.
            i += len + 6;
        } else {
            ++i;
        }
    }
    return good;
}

TEST(Crc24q, AcceptsEveryFrameOfRecordedStations) {
    const struct {
        const char* file;
        size_t frames;
    } kFiles[] = {{"str17_msm7_1006_500s.rtcm3", 4183}, {"two_stations_legacy_msm_switch.rtcm3", 1565}};
    for (const auto& f : kFiles) {
        const std::vector<uint8_t> d = ReadAll(std::string(CORVANE_DATA_DIR) + "/" + f.file);
        ASSERT_FALSE(d.empty()) << f.file;
        EXPECT_EQ(CountGoodFrames(d), f.frames) << f.file;
    }
}

TEST(FrameLayout, BuildsAValidMessage4094FrameCarryingItsFields) {
    // The smallest and largest frame sizes plus one in between, so the length field and filler
    // work at both ends.
    for (size_t size : {kMinFrameBytes, size_t{1024}, kMaxFrameBytes}) {
        const FrameLayout layout(size);
        std::vector<uint8_t> f(size);
        const uint32_t crc = layout.Build(f.data(), 7, 123456789012ull, 987654321ull);
        EXPECT_EQ(CountGoodFrames(f), 1u) << size;
        EXPECT_EQ(ReadBe(&f[size - 3], 3), crc);
        // The length field plus 6 header and CRC bytes must give back the requested size.
        EXPECT_EQ(((f[1] & 3u) << 8 | f[2]) + 6, size);
        // The message number is the first 12 payload bits. Reading 16 bits and shifting right by 4
        // isolates it.
        EXPECT_EQ(ReadBe(&f[3], 2) >> 4, 4094u);
        EXPECT_EQ(ReadBe(&f[kOffMount], 4), 7u);
        EXPECT_EQ(ReadBe(&f[kOffSeq], 8), 123456789012ull);
        EXPECT_EQ(ReadBe(&f[kOffTime], 8), 987654321ull);
        // FixedPartMatches must accept a frame that Build has just made.
        EXPECT_TRUE(layout.FixedPartMatches(f.data()));
    }
}

// The log keeps kSlots entries per mountpoint, and a sequence number maps to a slot. Recording seq
// 5 + kSlots takes the slot of seq 5.
TEST(SendLog, ForgetsAFrameOnceItsSlotIsReused) {
    CSendLog log(2);
    uint64_t ns = 0;
    uint32_t crc = 0;
    // Nothing has been recorded yet.
    EXPECT_FALSE(log.Lookup(1, 0, &ns, &crc));
    log.Record(1, 5, 111, 0xABCDEF);
    ASSERT_TRUE(log.Lookup(1, 5, &ns, &crc));
    EXPECT_EQ(ns, 111u);
    EXPECT_EQ(crc, 0xABCDEFu);
    // The record for mountpoint 1 must not answer for mountpoint 0.
    EXPECT_FALSE(log.Lookup(0, 5, &ns, &crc));
    log.Record(1, 5 + CSendLog::kSlots, 222, 1);
    EXPECT_FALSE(log.Lookup(1, 5, &ns, &crc));
}

// A source stream of kFrames frames of mountpoint 0, delivered to a checker after a change.
constexpr size_t kFrame = 100;
// Frame i carries seq i and send time 1000 + i, so the window 1005..1010 below covers frames 5 to
// 9.
constexpr uint64_t kFrames = 20;

// Each case gives the expected gap flag, frame count, first and last sequence, and skipped count
// after its change.
struct CheckerCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const FrameLayout&)> change;
    bool gap;
    uint64_t frames;
    uint64_t firstSeq;
    uint64_t lastSeq;
    uint64_t skipped;
};

void Corrupt(std::vector<uint8_t>& s, size_t at) {
    s[at] ^= 0x01;
}

// Frame 4 occupies bytes 400 to 499. The block cut from 310 to 520 leaves a piece of frame 3,
// nothing of frame 4 and a piece of frame 5, so 3 are skipped and 17 remain. Cutting bytes 400 to
// 599 removes frames 4 and 5 whole. Joining 37 bytes in loses frame 0 with no gap, and the stream
// starts at seq 1.
const CheckerCase kCheckerCases[] = {
    {"untouched", [](auto&, auto&) {}, false, kFrames, 0, kFrames - 1, 0},
    {"joined mid-frame", [](auto& s, auto&) { s.erase(s.begin(), s.begin() + 37); }, false, kFrames - 1, 1,
     kFrames - 1, 0},
    {"reply tail and stray preambles first",
     [](auto& s, auto&) {
         // A reply's CRLF tail and lone preamble bytes before the first frame must be skipped
         // without counting a gap.
         const uint8_t junk[] = {'\r', '\n', 0xD3, 0x00, 0x5E, 0xD3, 0xD3};
         s.insert(s.begin(), std::begin(junk), std::end(junk));
     },
     false, kFrames, 0, kFrames - 1, 0},
    {"block skipped across frames",
     [](auto& s, auto&) { s.erase(s.begin() + 3 * kFrame + 10, s.begin() + 5 * kFrame + 20); }, true,
     kFrames - 3, 0, kFrames - 1, 3},
    {"whole frames skipped", [](auto& s, auto&) { s.erase(s.begin() + 4 * kFrame, s.begin() + 6 * kFrame); },
     true, kFrames - 2, 0, kFrames - 1, 2},
    {"filler byte changed", [](auto& s, auto&) { Corrupt(s, 4 * kFrame + 50); }, true, kFrames - 1, 0,
     kFrames - 1, 1},
    {"send time changed", [](auto& s, auto&) { Corrupt(s, 4 * kFrame + kOffTime + 7); }, true, kFrames - 1, 0,
     kFrames - 1, 1},
    {"frame repeated",
     [](auto& s, auto&) {
         // Frame 2 is sent again after itself. This gives 21 frames and a gap, but no skipped
         // frame.
         std::vector<uint8_t> f(s.begin() + 2 * kFrame, s.begin() + 3 * kFrame);
         s.insert(s.begin() + 3 * kFrame, f.begin(), f.end());
     },
     true, kFrames + 1, 0, kFrames - 1, 0},
    {"another mountpoint's stream",
     [](auto& s, auto& layout) {
         // Rebuilt as mountpoint 1 with valid CRCs. A checker for mountpoint 0 counts none of
         // these frames and sees no gap.
         for (uint64_t i = 0; i < kFrames; ++i)
             layout.Build(&s[i * kFrame], 1, i, 1000 + i);
     },
     false, 0, 0, 0, 0},
    {"last frame cut", [](auto& s, auto&) { s.resize(s.size() - 1); }, false, kFrames - 1, 0, kFrames - 2, 0},
};

TEST(StreamChecker, JudgesChangedStreamsInAnyReceiveSizes) {
    const FrameLayout layout(kFrame);
    CSendLog log(2);
    std::vector<uint8_t> source(kFrame * kFrames);
    for (uint64_t i = 0; i < kFrames; ++i) {
        const uint32_t crc = layout.Build(&source[i * kFrame], 0, i, 1000 + i);
        log.Record(0, i, 1000 + i, crc);
    }
    for (const CheckerCase& tc : kCheckerCases) {
        std::vector<uint8_t> stream = source;
        tc.change(stream, layout);
        for (size_t chunk :
             {size_t{1}, size_t{7}, kFrame - 1, kFrame, kFrame + 1, 3 * kFrame + 5, size_t{100000}}) {
            SCOPED_TRACE(std::string(tc.name) + ", receives of " + std::to_string(chunk));
            CheckEnv env;
            env.m_pLayout = &layout;
            env.m_pLog = &log;
            env.m_nWindowStartNs = 1005;
            env.m_nWindowEndNs = 1010;
            std::vector<uint8_t> buf(CStreamChecker::BufferBytes(kFrame));
            CStreamChecker c;
            c.Init(0, buf.data());
            for (size_t off = 0; off < stream.size(); off += chunk)
                c.Feed(&stream[off], std::min(chunk, stream.size() - off), 2000, env);
            EXPECT_EQ(c.HasGap(), tc.gap);
            EXPECT_EQ(c.Frames(), tc.frames);
            if (tc.frames > 0) {
                EXPECT_EQ(c.FirstSeq(), tc.firstSeq);
                EXPECT_EQ(c.LastSeq(), tc.lastSeq);
            }
            EXPECT_EQ(c.SkippedFrames(), tc.skipped);
            // Only frames sent inside the window count for latency.
            if (!tc.gap && tc.frames == kFrames) {
                EXPECT_EQ(env.m_histLatency.Count(), 5u);
                EXPECT_EQ(env.m_histLatency.Max(), 2000u - 1005);
                EXPECT_EQ(env.m_nDeliveredBytes, 5 * kFrame);
            }
        }
    }
}

TEST(StreamChecker, FallsBackToTheCrcWhenTheLogHasMovedOn) {
    const FrameLayout layout(kFrame);
    CSendLog log(1);
    std::vector<uint8_t> f(kFrame);
    layout.Build(f.data(), 0, 3, 77);
    // The log no longer holds seq 3, so the checker has no send record to compare the frame
    // against.
    log.Record(0, 3 + CSendLog::kSlots, 1, 1); // slot of seq 3 reused
    CheckEnv env;
    env.m_pLayout = &layout;
    env.m_pLog = &log;
    std::vector<uint8_t> buf(CStreamChecker::BufferBytes(kFrame));
    CStreamChecker c;
    c.Init(0, buf.data());
    c.Feed(f.data(), f.size(), 100, env);
    // Without a log entry, the well-formed frame is still counted.
    EXPECT_EQ(c.Frames(), 1u);
    // Flipping one bit of the send time breaks the frame's CRC-24Q.
    Corrupt(f, kOffTime);
    c.Feed(f.data(), f.size(), 100, env);
    EXPECT_EQ(c.Frames(), 1u);
    // The changed copy is not counted, and it marks a gap.
    EXPECT_TRUE(c.HasGap());
}

TEST(ParseReply, TellsWhereTheStreamStarts) {
    const struct {
        std::string reply;
        bool full;
        ReplyState state;
        size_t body;
    } kCases[] = {
        {"ICY 200 OK\r\n\xD3xyz", false, ReplyState::Accepted, 12},
        {"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n\r\nabc", false, ReplyState::Accepted, 45},
        {"HTTP/1.0 200\r\n\r\n", false, ReplyState::Accepted, 16},
        {"HTTP/1.0 401 Unauthorized\r\n", false, ReplyState::Refused, 0},
        {"SOURCETABLE 200 OK\r\nServer: x\r\n", false, ReplyState::Refused, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", false, ReplyState::Refused, 0},
        {"ERROR - Bad Password\r\n", false, ReplyState::Refused, 0},
        {"ICY 20", false, ReplyState::Incomplete, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", false, ReplyState::Incomplete, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", true, ReplyState::Refused, 0},
        {std::string(40, 'x'), true, ReplyState::Refused, 0},
    };
    for (const auto& tc : kCases) {
        size_t body = 0;
        EXPECT_EQ(ParseReply(tc.reply.data(), tc.reply.size(), tc.full, &body), tc.state) << tc.reply;
        if (tc.state == ReplyState::Accepted) {
            EXPECT_EQ(body, tc.body) << tc.reply;
        }
    }
    // The first line stops at CR, and a control byte is written out as \x01.
    EXPECT_EQ(ReplyFirstLine("HTTP/1.0 401 \x01x\r\nmore", 21), "HTTP/1.0 401 \\x01x");
}

// A pattern must hold exactly one %d, optionally with a zero-padded width. "%%" stands for a
// literal %. Spaces, slashes, line breaks, %s, an unpadded width or a huge width are all refused.
TEST(FormatMount, AcceptsOnlyOneIntegerDirectiveAndSafeNames) {
    const struct {
        const char* pattern;
        uint32_t i;
        const char* out; // nullptr: refused
    } kCases[] = {
        {"LOAD%03d", 7, "LOAD007"}, {"M%d", 1234, "M1234"},  {"%d", 0, "0"},
        {"P%%%d", 5, "P%5"},        {"LOAD", 1, nullptr},    {"%d%d", 1, nullptr},
        {"A%s", 1, nullptr},        {"A B%d", 1, nullptr},   {"A/%d", 1, nullptr},
        {"X%5d", 1, nullptr},       {"A\r\n%d", 1, nullptr}, {"%099999999999d", 1, nullptr},
    };
    for (const auto& tc : kCases) {
        std::string m;
        const bool ok = FormatMount(tc.pattern, tc.i, &m);
        EXPECT_EQ(ok, tc.out != nullptr) << tc.pattern;
        if (ok && tc.out) {
            EXPECT_EQ(m, tc.out);
        }
    }
}

TEST(ParseOptions, RefusesRequestsThatWouldInjectLinesOrLeaveLoopback) {
    const std::vector<std::vector<std::string>> kBad = {
        {"--host", "192.0.2.1"}, {"--host", "localhost"},  {"--user", "a\r\nX: y"},
        {"--password", "p\n"},   {"--user", "a:b"},        {"--source-password", "a b"},
        {"--frame-size", "27"},  {"--frame-size", "1030"}, {"--rate", "0"},
        {"--rate", "nan"},       {"--port", "70000"},      {"--storm", "--sources", "2"},
        {"--clients", "-1"},     {"--client-mount", "R_%d/x"}, {"--client-delay", "-1"},
    };
    // Each bad argument set must fail with exit code 2, the usage-error code that main passes on.
    for (const auto& args : kBad) {
        std::vector<std::string> all = {"ntrip-load"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        LoadOptions o;
        std::string msg;
        int code = 0;
        EXPECT_FALSE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &msg, &code))
            << args[0] << args[1];
        EXPECT_EQ(code, 2);
    }
    LoadOptions o;
    o.m_strUser = "load";
    o.m_strPassword = "pw";
    // The client request must carry a Basic Authorization header built from the user and password
    // set above.
    EXPECT_NE(ClientRequest(o, "LOAD000").find("\r\nAuthorization: Basic bG9hZDpwdw==\r\n"),
              std::string::npos);
}

TEST(ProcStat, ParsesCpuTicksAndMemoryFromProcText) {
    uint64_t ticks = 0;
    // The name "(odd) name)" holds a ")" itself, so parsing must start after the last ")". utime
    // 100 plus stime 50 gives 150 ticks.
    EXPECT_TRUE(ParseStatCpuTicks("42 (odd) name) S 1 2 3 4 5 6 7 8 9 10 100 50 0 0 20 0 1", &ticks));
    EXPECT_EQ(ticks, 150u);
    // Too few fields to reach utime and stime.
    EXPECT_FALSE(ParseStatCpuTicks("42 (x) S 1 2", &ticks));
    EXPECT_FALSE(ParseStatCpuTicks("no parenthesis", &ticks));
    uint64_t kb = 0;
    const std::string status = "Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t  1024 kB\n";
    EXPECT_TRUE(ParseStatusKb(status, "VmRSS", &kb));
    EXPECT_EQ(kb, 1024u);
    EXPECT_TRUE(ParseStatusKb(status, "VmHWM", &kb));
    EXPECT_EQ(kb, 2048u);
    // A key missing from the status text gives false.
    EXPECT_FALSE(ParseStatusKb(status, "VmSwap", &kb));
    double cpu = 0;
    // Reading this test process's own /proc entries must work too.
    EXPECT_TRUE(ReadCpuSeconds(getpid(), &cpu));
    uint64_t rss = 0;
    EXPECT_TRUE(ReadMemoryKb(getpid(), &rss, &kb));
    EXPECT_GT(rss, 0u);
}

TEST(LatencyHistogram, QuantilesWithinTwoPercentAndExactMaximum) {
    LatencyHistogram h;
    // 100000 samples from 1 µs to 100 ms, in nanoseconds. The median is near 50 ms and p99 near 99
    // ms.
    for (uint64_t us = 1; us <= 100000; ++us)
        h.Add(us * 1000);
    EXPECT_NEAR(static_cast<double>(h.Quantile(0.5)), 50e6, 50e6 * 0.02);
    EXPECT_NEAR(static_cast<double>(h.Quantile(0.99)), 99e6, 99e6 * 0.02);
    EXPECT_EQ(h.Max(), 100000000u);
    // Quantiles are approximate, but may never exceed the exact maximum.
    EXPECT_LE(h.Quantile(1.0), h.Max());
    LatencyHistogram small;
    small.Add(3);
    // Merging adds the counts: 1 + 100000.
    small.Merge(h);
    EXPECT_EQ(small.Count(), 100001u);
    // An empty histogram gives 0 for any quantile.
    EXPECT_EQ(LatencyHistogram().Quantile(0.99), 0u);
}

TEST(ParseOptions, TakesTheWorkloadCommandLines) {
    // A full workload command line, including the storm, raw source mode, a separate source port
    // and a client mountpoint pattern.
    std::istringstream line("ntrip-load --port 23210 --sources 1 --clients 100 --rate 20 --storm --drain 1.5 "
                            "--pid 42 --client-poll-us 500 --source-mode raw --source-port 23211 "
                            "--client-mount RELAY_L%02d --client-delay 7");
    std::vector<std::string> all;
    for (std::string word; line >> word;)
        all.push_back(word);
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    LoadOptions o;
    std::string msg;
    int code = 0;
    ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &msg, &code)) << msg;
    EXPECT_EQ(o.m_nPort, 23210);
    EXPECT_EQ(o.m_nSourcePort, 23211);
    EXPECT_EQ(o.m_nSources, 1u);
    EXPECT_EQ(o.m_nClients, 100u);
    EXPECT_DOUBLE_EQ(o.m_dRate, 20.0);
    EXPECT_TRUE(o.m_bStorm);
    EXPECT_DOUBLE_EQ(o.m_dDrain, 1.5);
    EXPECT_EQ(o.m_nPid, 42);
    EXPECT_EQ(o.m_nClientPollUs, 500u);
    EXPECT_EQ(o.m_eSourceMode, SourceMode::Raw);
    EXPECT_EQ(o.m_strClientMountPattern, "RELAY_L%02d");
    EXPECT_DOUBLE_EQ(o.m_dClientDelay, 7.0);
    // Without --client-mount clients ask for the sources' own names.
    char prog[] = "ntrip-load";
    char* bare[] = {prog};
    LoadOptions d;
    ASSERT_TRUE(ParseOptions(1, bare, &d, &msg, &code)) << msg;
    // With no --client-mount, clients ask for the sources' own mountpoint names.
    EXPECT_EQ(d.m_strClientMountPattern, d.m_strMountPattern);
}

} // namespace
