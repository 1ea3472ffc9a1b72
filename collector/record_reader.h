// Reading log records from one writer connection and turning them into finished lines.
//
// A record is a 16-byte little-endian header (length, code, category, stamp, seconds, thread)
// followed by length - 16 text bytes. The reader takes at most kBatchSlots records per call
// from a non-blocking byte source, checks the magic number in the stamp word and the length
// limit, and fills one LineSlot per record with the filed category, the record's local date
// and the line (prefix and text, every control byte and DEL of the text replaced by ".").
// It does no logging itself: the outcome tells the caller
// which message to write, so the same code runs under the fuzzer.
//
// Threads: everything here runs on the collector's worker thread; nothing is shared.
#ifndef CORVANE_COLLECTOR_RECORD_READER_H
#define CORVANE_COLLECTOR_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace corvane::collector {

constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxRecordLength = 272; // 16 header bytes + at most 256 text bytes
constexpr size_t kBatchSlots = 256;      // records taken from one writer per pass
constexpr int kInRecordWaitMs = 2000;    // longest silence tolerated inside a record
// Longest prefix "23:59:59.2047 N65535 [4294967295]: " is 35 characters; with 256 text bytes
// and the terminator that is 292.
constexpr size_t kLineSize = 292;
constexpr unsigned kMagic = 19; // top five bits of the stamp word
constexpr uint16_t kSystemBit = 0x8000;

// Where the reader gets its bytes. The collector's implementation wraps a non-blocking socket;
// the fuzzer's wraps a buffer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // > 0: bytes copied; 0: the peer closed; -1: errno set (EAGAIN or EWOULDBLOCK: nothing now).
    virtual ssize_t receive(void* buffer, size_t size) = 0;
    // 1: readable; 0: nothing within timeout_ms; -1: the wait failed (errno set).
    virtual int wait_readable(int timeout_ms) = 0;
};

struct LineSlot {
    uint16_t category; // as filed: 0 when the system bit is set, else the record's category
    int year;          // the record's local date
    int month;         // 1 to 12
    int day;           // 1 to 31
    uint32_t key;      // the writer's IPv4 address (network byte order)
    size_t length;     // characters in line, without the terminator
    char line[kLineSize];
};

struct LineBatch {
    size_t count = 0;
    LineSlot slots[kBatchSlots];
};

enum class ReadOutcome {
    Drained,        // no complete record pending (or the batch is full): keep the connection
    Closed,         // the peer closed or failed between records: drop silently
    TimedOut,       // silent for kInRecordWaitMs inside a record
    WaitFailed,     // the readiness wait failed inside a record (error holds errno)
    FinInHeader,    // the peer closed inside a header
    FailedInHeader, // receive failed inside a header (error holds errno)
    FinInText,      // the peer closed inside a text
    FailedInText,   // receive failed inside a text (error holds errno)
    BadMagic,       // stamp word without the magic number; nothing of the record is kept
    TooLong,        // length field above kMaxRecordLength
};

struct ReadResult {
    ReadOutcome outcome;
    int error; // errno for the *Failed outcomes, else 0
};

// True when the outcome ends the connection.
inline bool ends_connection(ReadOutcome outcome) {
    return outcome != ReadOutcome::Drained;
}

// Reads records until the source has no complete record pending, the batch holds kBatchSlots
// lines, or the connection must end. Slots already filled stay valid in every case; a partial
// record is never counted. batch.count is not reset here.
ReadResult read_records(ByteSource& source, uint32_t key, LineBatch& batch);

// Category helpers shared with the file writer.
// Directory index 0 to 3 of a filed category (anything else files under 0, "system").
inline unsigned category_index(uint16_t filed) {
    return filed <= 3 ? filed : 0;
}
const char* category_directory(unsigned index);
// Letter of a record's category with the system bit removed: "N", "D", "G" or a blank.
const char* category_letter(uint16_t category);

// Writes the prefix for one record into out (at least kLineSize bytes) and returns its length;
// fills year, month and day of slot from the record's seconds in the local time zone.
size_t format_prefix(LineSlot& slot, uint16_t code, uint16_t category, uint16_t stamp, uint32_t seconds,
                     uint32_t thread);

} // namespace corvane::collector

#endif
