// The RTCM 3 frames the load tool sends, and the send log that lets a client compare every byte
// it receives with what the source sent.
//
// Frame: 0xD3, 6 zero bits and a 10-bit payload length, the payload, CRC-24Q over all bytes
// before it. Payload (big-endian): message number 4094 in the first 12 bits, 4 zero bits,
// mountpoint index (4 bytes), sequence number (8 bytes), send time in CLOCK_MONOTONIC ns
// (8 bytes), then filler bytes that depend only on their offset. Any caster forwards such frames
// unchanged, and a stream analyser counts them as valid RTCM 3 (the caster's analyser up to 1023
// bytes: a larger frame does not fit its frame buffer and counts as an error).
//
// Threads: FrameLayout and the free functions are pure. CSendLog is written by the source thread
// (Record) and read by the client thread (Lookup) without a lock: every field is an atomic, and
// a reader that races with the overwrite of a slot (a client more than kSlots frames behind)
// sees it and gets "unknown" instead of a torn entry.
#ifndef CORVANE_BENCH_NTRIP_LOAD_LOADFRAME_H
#define CORVANE_BENCH_NTRIP_LOAD_LOADFRAME_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::load {

inline constexpr uint8_t kPreamble = 0xD3;
inline constexpr int kMessageNumber = 4094;
inline constexpr size_t kHeaderBytes = 3;
inline constexpr size_t kCrcBytes = 3;
inline constexpr size_t kFieldBytes = 2 + 4 + 8 + 8; // message number, mount, seq, time
inline constexpr size_t kMinFrameBytes = kHeaderBytes + kFieldBytes + kCrcBytes;
inline constexpr size_t kMaxFrameBytes = kHeaderBytes + 1023 + kCrcBytes;

// Offsets inside a whole frame.
inline constexpr size_t kOffMount = kHeaderBytes + 2;
inline constexpr size_t kOffSeq = kOffMount + 4;
inline constexpr size_t kOffTime = kOffSeq + 8;
inline constexpr size_t kOffFiller = kOffTime + 8;

// CRC-24Q (RTCM 3, polynomial 0x1864CFB, initial value 0) over n bytes.
uint32_t Crc24q(const uint8_t* p, size_t n);

inline uint64_t ReadBe(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}
inline void WriteBe(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0; v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

// The fixed part of every frame of one size: header, message number and filler. Immutable after
// construction, shared read-only by both threads.
class FrameLayout {
public:
    // frameBytes within kMinFrameBytes .. kMaxFrameBytes (checked by the option parser).
    explicit FrameLayout(size_t frameBytes);

    size_t Size() const { return m_nSize; }
    // Writes a whole frame into out (Size() bytes): template, fields, CRC. Returns the CRC.
    uint32_t Build(uint8_t* out, uint32_t mount, uint64_t seq, uint64_t sendNs) const;
    // True when p (Size() bytes) has this layout's header, message number and filler.
    bool FixedPartMatches(const uint8_t* p) const;
    // True when p's header announces this layout's payload length (the first 3 bytes only).
    bool HeaderMatches(const uint8_t* p) const {
        return p[0] == m_arrTemplate[0] && p[1] == m_arrTemplate[1] && p[2] == m_arrTemplate[2];
    }

private:
    size_t m_nSize;
    std::vector<uint8_t> m_arrTemplate; // header, message number, zero fields, filler
};

// Per mountpoint, the send time and CRC of the last kSlots frames the source sent.
class CSendLog {
public:
    static constexpr uint64_t kSlots = 4096;
    explicit CSendLog(uint32_t mounts);

    // Source thread, before the frame's first byte is sent.
    void Record(uint32_t mount, uint64_t seq, uint64_t sendNs, uint32_t crc);
    // Client thread: true and the recorded values when the slot of seq still holds seq.
    bool Lookup(uint32_t mount, uint64_t seq, uint64_t* sendNs, uint32_t* crc) const;

private:
    struct Slot {
        std::atomic<uint64_t> m_nTag{~0ull}; // seq << 24 | crc; ~0 = never written
        std::atomic<uint64_t> m_nSendNs{0};
    };
    struct Mount {
        std::atomic<uint64_t> m_nWriting{0}; // seq + 1 of the slot being (or last) written
        std::unique_ptr<Slot[]> m_arrSlots;
    };
    std::unique_ptr<Mount[]> m_arrMounts;
};

} // namespace corvane::load

#endif
