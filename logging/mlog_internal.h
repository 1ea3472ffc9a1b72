// Internals of libdrel shared by its sources and its tests (never installed, never exported).
//
// Threads: the process-wide settings (collector host, address, port) are written by
// mlog_init only, before other threads log; address and port are atomics because connecting
// threads read them without a lock. Everything else here works on caller-owned buffers.
#ifndef CORVANE_LOGGING_MLOG_INTERNAL_H
#define CORVANE_LOGGING_MLOG_INTERNAL_H

#include "mlog.h"
#include "runtime/ntrt.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace drel {

constexpr size_t kHeaderSize = 16;
constexpr size_t kTextMax = 255;                      // text bytes in one record
constexpr size_t kRecordMax = kHeaderSize + kTextMax; // 271
constexpr uint16_t kSystemBit = 0x8000;
constexpr uint16_t kStampMagic = 0x9800; // 19 in the top five bits of the stamp word
constexpr uint16_t kDefaultPort = 2110;
constexpr uint32_t kLoopback = 0x7F000001; // host byte order

// Bounds on waits for the collector (milliseconds). A stalled or stopped collector must not
// stall the caster's logging threads for longer than this.
constexpr int kConnectLimitMs = 3000; // one connection attempt
constexpr int kSendLimitMs = 3000;    // one record
constexpr int kCloseLimitMs = 3000;   // waiting for the collector to close at mlog_close
constexpr int kRetryPauseMs = 2000;   // between the four attempts of mlog_init/open/connect
constexpr int kConnectAttempts = 4;
// After a failed connection while delivering a line, lines go straight to the fallback for
// this long before one new attempt is made.
constexpr int kBackoffMs = 5000;

// Copies format into out (kTextMax + 1 bytes), cut at 255 bytes, with every non-printable
// character (in UTF-8) replaced by "." byte for byte. An incomplete character at the end stops
// the walk and is kept.
void sanitize_format(const char* format, char* out);

// Fills record (kRecordMax bytes) and returns its length.
size_t build_record(uint8_t* record, int code, uint16_t category, const NtTimeval& stamp, uint32_t thread,
                    const char* text, size_t text_len);

// "N", "D", "G", "SX" or "X" for a record's category word.
const char* category_letter(uint16_t category);

// Process-wide collector settings.
struct Settings {
    std::string host; // from "server=", empty when none (only mlog_init touches it)
    bool host_set = false;
    std::atomic<uint32_t> address{0}; // host byte order; 0 until mlog_init sets it
    std::atomic<uint16_t> port{kDefaultPort};
};
Settings& settings();

// Reads mlog.conf under the home directory into settings() (host and port), defaults first.
void read_config();
// Derives the collector address from settings(); -1 when the configured host cannot be
// resolved (the address is then left as it was).
int resolve_collector();
// Resolves an IPv4 host name or dotted address; 0 and *out (host byte order) on success.
int resolve_ipv4(const char* name, uint32_t* out);
// Reads the first line of an identity file under the home directory ("#hostname",
// "#ipaddress") into line (1025 bytes). 0; -2 when it cannot be opened; -1 on a lock or read
// failure.
int read_identity(const char* name, char* line);

// Connection handling; call with handle->lock held.
int connect_locked(MlogHandle* handle, bool hooks, int attempts);
void close_locked(MlogHandle* handle);
// Sends all bytes within kSendLimitMs. mlog_fatal's variant treats a zero-byte send as failure.
int send_record(int fd, const uint8_t* data, size_t len, bool zero_is_failure, size_t* sent_out = nullptr);

// True when the collector has closed or reset the connection on fd (it never sends, so
// anything readable means that), or fd cannot be polled.
bool collector_gone(int fd);

// Delivery of one record for mlog and mlog_sys: 0 sent, -1 it went to the fallback.
int deliver(MlogHandle* handle, const uint8_t* record, size_t len, int code, const char* text);
// Delivers count records, laid out back to back in records (lens[i] bytes each), in one send:
// checks that the collector is still there, connects once when needed (not while backing off)
// and backs off after a send that timed out. deliver is this for one record, with its fallback.
// Returns how many of the first records reached the collector whole; the caller gives the
// others to the fallback. Takes handle->lock.
size_t deliver_many(MlogHandle* handle, const uint8_t* records, const uint16_t* lens, size_t count);
void fallback_line(uint16_t category, int code, const char* text);

// The optional "mdb" companion (libmdb.so), looked up only when already loaded.
void* mdb_symbol(const char* name);

// Forgets any back-off of handle (a fresh mlog_init).
void clear_backoff(const MlogHandle* handle);
// The delivery thread's first connection: one attempt unless the handle is backing off; a
// failure starts the back-off, like a failed attempt while delivering. Takes handle->lock.
void connect_for_delivery(MlogHandle* handle);

// Asynchronous delivery (mlog_async.cpp).
// Bounds of mlog_set_async and of the drain at mlog_close.
constexpr size_t kAsyncQueueMax = 65536;
constexpr size_t kAsyncHandlesMax = 64;
constexpr int kDrainLimitMs = 2000;
// Hands a finished record to handle's delivery thread: 0 queued, -1 dropped (queue full), 1 the
// handle is not asynchronous (the caller delivers it itself). Any thread.
int async_push(const MlogHandle* handle, const uint8_t* record, size_t len, int code);
// Stops handle's delivery thread, if any: drains within kDrainLimitMs, joins. Any thread but
// the delivery thread itself.
void async_stop(const MlogHandle* handle);

int64_t monotonic_ms();

} // namespace drel

#endif
