// The record reader against scripted byte sources: framing, the checks that end a connection,
// the per-pass limit and the line prefix.
#include "collector/record_reader.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::collector;

namespace {

// Builds one record in the wire layout: a 16-byte little-endian header of length, code, category,
// stamp, seconds and thread, then the text. A length of -1 becomes 16 plus the text size, so
// "hello" gives 21; any other value is written as given, even one below a header.
std::string record(uint16_t category, uint16_t code, uint32_t seconds, uint16_t ms, uint32_t thread,
                   const std::string& text, int length = -1, uint16_t stamp = 0) {
    uint16_t len = static_cast<uint16_t>(length >= 0 ? length : 16 + static_cast<int>(text.size()));
    // A stamp of 0 means derive it from ms by setting the 0x9800 bits, so ms 7 gives 0x9807; a
    // caller can therefore never write a literal zero stamp.
    if (stamp == 0) stamp = static_cast<uint16_t>(ms | 0x9800);
    std::string r;
    // Low byte first, which makes every header field little-endian.
    auto u16 = [&](uint16_t v) {
        r.push_back(static_cast<char>(v & 0xFF));
        r.push_back(static_cast<char>(v >> 8));
    };
    // Low half first, so the whole 32-bit value is also little-endian.
    auto u32 = [&](uint32_t v) {
        u16(static_cast<uint16_t>(v & 0xFFFF));
        u16(static_cast<uint16_t>(v >> 16));
    };
    u16(len);
    u16(code);
    u16(category);
    u16(stamp);
    u32(seconds);
    u32(thread);
    return r + text;
}

// A source scripted as a queue of steps: bytes, "nothing now", an end, or an error.
struct Step {
    enum Kind { Bytes, Nothing, End, Error } kind;
    std::string bytes;
    int error = 0;
};

// Serves the steps in order: a Bytes step may be used up over several receive calls, and an empty
// queue reports "nothing now" just as a Nothing step does.
class ScriptSource : public ByteSource {
public:
    std::deque<Step> steps;
    int waits = 0;
    bool wait_succeeds = false;
    ssize_t receive(void* buffer, size_t size) override {
        if (steps.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Step& s = steps.front();
        switch (s.kind) {
        case Step::Bytes: {
            // A buffer smaller than the step takes only the front of it; the rest stays queued for
            // the next call.
            size_t n = std::min(size, s.bytes.size());
            memcpy(buffer, s.bytes.data(), n);
            s.bytes.erase(0, n);
            if (s.bytes.empty()) steps.pop_front();
            return static_cast<ssize_t>(n);
        }
        case Step::Nothing:
            steps.pop_front();
            errno = EAGAIN;
            return -1;
        // End and Error are never popped, so every later receive sees the same end or failure
        // again.
        case Step::End:
            return 0;
        case Step::Error:
            errno = s.error;
            return -1;
        }
        return -1;
    }
    // Checks that the reader always waits 2000 ms and counts the waits. It reports readable while
    // steps remain or wait_succeeds is set, and otherwise reports a timeout.
    int wait_readable(int timeout_ms) override {
        EXPECT_EQ(timeout_ms, 2000);
        ++waits;
        return wait_succeeds || !steps.empty() ? 1 : 0;
    }
};

class RecordReaderTest : public ::testing::Test {
protected:
    // Fixes the zone so the expected times and dates do not depend on the machine running the
    // test.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    LineBatch batch;
    ScriptSource src;
    ReadResult read() { return read_records(src, 0x0100007F, batch); }
};

// 2026-12-12 23:59:59 UTC and one second later.
constexpr uint32_t kBeforeMidnight = 1797119999;

// The letter follows the category (1 N, 2 D, 3 G, others blank), and kSystemBit files the line
// under 0. The second case crosses midnight, giving 00:00:00 on day 13. ms 7 prints as .007, code
// 234 in three digits and thread 77 in brackets.
TEST_F(RecordReaderTest, LinePrefixCategoryAndDateFollowTheRecord) {
    struct Case {
        uint16_t category;
        uint32_t seconds;
        uint16_t filed;
        const char* line;
        int day;
    } cases[] = {
        {1, kBeforeMidnight, 1, "23:59:59.007 N234 [77]: hello", 12},
        {1 | kSystemBit, kBeforeMidnight + 1, 0, "00:00:00.007 N234 [77]: hello", 13},
        {3, kBeforeMidnight, 3, "23:59:59.007 G234 [77]: hello", 12},
        {2, kBeforeMidnight, 2, "23:59:59.007 D234 [77]: hello", 12},
        {7, kBeforeMidnight, 7, "23:59:59.007  234 [77]: hello", 12},
        {0 | kSystemBit, kBeforeMidnight, 0, "23:59:59.007  234 [77]: hello", 12},
    };
    for (const Case& c : cases) {
        // The batch is not cleared by the reader, so each case starts it at zero.
        batch.count = 0;
        src.steps = {{Step::Bytes, record(c.category, 234, c.seconds, 7, 77, "hello")}};
        ReadResult r = read();
        ASSERT_EQ(r.outcome, ReadOutcome::Drained);
        ASSERT_EQ(batch.count, 1u);
        const LineSlot& s = batch.slots[0];
        EXPECT_STREQ(s.line, c.line);
        EXPECT_EQ(s.length, strlen(c.line));
        EXPECT_EQ(s.category, c.filed);
        EXPECT_EQ(s.key, 0x0100007Fu);
        EXPECT_EQ(s.year, 2026);
        EXPECT_EQ(s.month, 12);
        EXPECT_EQ(s.day, c.day);
    }
    // Category 7 has no index of its own and falls to index 0.
    EXPECT_EQ(category_index(7), 0u);
    EXPECT_STREQ(category_directory(category_index(3)), "GARBAGE");
}

TEST_F(RecordReaderTest, LengthLimitShortLengthsAndControlBytes) {
    std::string text256(256, 'x');
    // One pass over four records: 16 + 256 = 272 bytes is accepted, length 5 yields an empty text,
    // and the control-byte record is cleaned. The 273-byte record ends the pass with TooLong and
    // is not stored, leaving three lines.
    src.steps = {{Step::Bytes, record(1, 1, kBeforeMidnight, 0, 1, text256)}, // length 272
                 {Step::Bytes, record(1, 2, kBeforeMidnight, 0, 1, "", 5)},   // below a header
                 // Control bytes (NUL, ESC, DEL, TAB, CR, LF) become "."; UTF-8 text is kept.
                 {Step::Bytes, record(1, 3, kBeforeMidnight, 0, 1,
                                      std::string("ab\0c\x01\x1b[31m\x7f\t\r\n\xc3\xa9", 16))},
                 {Step::Bytes, record(1, 4, kBeforeMidnight, 0, 1, std::string(257, 'y'))}};
    ReadResult r = read();
    EXPECT_EQ(r.outcome, ReadOutcome::TooLong);
    ASSERT_EQ(batch.count, 3u);
    EXPECT_EQ(std::string(batch.slots[0].line), "23:59:59.000 N001 [1]: " + text256);
    EXPECT_STREQ(batch.slots[1].line, "23:59:59.000 N002 [1]: ");
    EXPECT_STREQ(batch.slots[2].line, "23:59:59.000 N003 [1]: ab.c..[31m....\xc3\xa9");
    EXPECT_EQ(batch.slots[2].length, strlen(batch.slots[2].line));
}

TEST_F(RecordReaderTest, BadMagicKeepsNothingOfTheRecord) {
    // The stamp 0x1234 is not the derived form, so the second record ends the pass with BadMagic;
    // the complete record before it stays.
    src.steps = {{Step::Bytes, record(1, 1, kBeforeMidnight, 0, 1, "good")},
                 {Step::Bytes, record(1, 1, kBeforeMidnight, 0, 1, "bad", -1, 0x1234)}};
    EXPECT_EQ(read().outcome, ReadOutcome::BadMagic);
    EXPECT_EQ(batch.count, 1u);
}

// Silence means wait_readable returns 0 once the queue is empty, so a half record gives TimedOut
// after one wait. In the pauses case each Nothing step costs one wait that succeeds because steps
// remain.
TEST_F(RecordReaderTest, EndsAndFailuresInsideAndBetweenRecords) {
    std::string rec = record(1, 1, kBeforeMidnight, 0, 1, "text");
    struct Case {
        const char* name;
        std::deque<Step> steps;
        ReadOutcome outcome;
        int error;
        int waits;
    } cases[] = {
        {"nothing pending", {}, ReadOutcome::Drained, 0, 0},
        {"end between records", {{Step::Bytes, rec}, {Step::End, ""}}, ReadOutcome::Closed, 0, 0},
        {"error between records", {{Step::Error, "", ECONNRESET}}, ReadOutcome::Closed, 0, 0},
        {"half a header then silence", {{Step::Bytes, rec.substr(0, 8)}}, ReadOutcome::TimedOut, 0, 1},
        {"end inside a header",
         {{Step::Bytes, rec.substr(0, 8)}, {Step::End, ""}},
         ReadOutcome::FinInHeader,
         0,
         0},
        {"error inside a header",
         {{Step::Bytes, rec.substr(0, 3)}, {Step::Error, "", ECONNRESET}},
         ReadOutcome::FailedInHeader,
         ECONNRESET,
         0},
        {"end inside a text",
         {{Step::Bytes, rec.substr(0, 18)}, {Step::End, ""}},
         ReadOutcome::FinInText,
         0,
         0},
        {"error inside a text",
         {{Step::Bytes, rec.substr(0, 18)}, {Step::Error, "", EPIPE}},
         ReadOutcome::FailedInText,
         EPIPE,
         0},
        {"silence inside a text", {{Step::Bytes, rec.substr(0, 18)}}, ReadOutcome::TimedOut, 0, 1},
        {"pauses inside a record are waited out",
         {{Step::Bytes, rec.substr(0, 5)},
          {Step::Nothing, ""},
          {Step::Bytes, rec.substr(5, 12)},
          {Step::Nothing, ""},
          {Step::Bytes, rec.substr(17)}},
         ReadOutcome::Drained,
         0,
         2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        batch.count = 0;
        src.waits = 0;
        // The steps are copied, so c.steps is still whole for the count check below.
        src.steps = c.steps;
        ReadResult r = read();
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(src.waits, c.waits);
        // A partial record is never counted; the complete one before it is kept.
        bool complete_first = !c.steps.empty() && c.steps.front().bytes == rec;
        bool whole = c.outcome == ReadOutcome::Drained && !c.steps.empty();
        EXPECT_EQ(batch.count, (complete_first || whole) ? 1u : 0u);
    }
}

// 300 records arrive at once. The first pass stops after 256 and reports Drained, and the second
// gets the remaining 44, the last with code 299.
TEST_F(RecordReaderTest, AtMost256RecordsPerPass) {
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += record(1, static_cast<uint16_t>(i), kBeforeMidnight, 0, 1, "r");
    src.steps = {{Step::Bytes, many}};
    EXPECT_EQ(read().outcome, ReadOutcome::Drained);
    EXPECT_EQ(batch.count, 256u);
    batch.count = 0;
    EXPECT_EQ(read().outcome, ReadOutcome::Drained);
    EXPECT_EQ(batch.count, 44u);
    EXPECT_STREQ(batch.slots[43].line, "23:59:59.000 N299 [1]: r");
}

} // namespace
