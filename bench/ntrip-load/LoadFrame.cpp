/*
 * Builds the load tool's test frames from a per-size template, computes their CRC-24Q with a
 * 256-entry table filled at compile time, and keeps the lock-free send log. Build fills a frame
 * and returns the CRC, which Record stores with the send time under the mountpoint and sequence
 * number. Lookup gives those values back. FixedPartMatches compares a frame's unchanging bytes
 * with the template.
 */
#include "LoadFrame.h"

#include <array>
#include <cstring>

namespace corvane::load {

namespace {

constexpr uint32_t kCrcPoly = 0x1864CFB;

// Each entry is the CRC of one byte value placed at the top of the 24-bit register and shifted
// through eight steps. A set bit 24 after a shift means the polynomial is XORed in, and the final
// mask keeps 24 bits.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 16;
        for (int b = 0; b < 8; ++b) {
            c <<= 1;
            if (c & 0x1000000) c ^= kCrcPoly;
        }
        t[i] = c & 0xFFFFFF;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

uint32_t Crc24q(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = ((crc << 8) & 0xFFFFFF) ^ kCrcTable[(crc >> 16) ^ p[i]];
    return crc;
}

FrameLayout::FrameLayout(size_t frameBytes) : m_nSize(frameBytes), m_arrTemplate(frameBytes, 0) {
    // Example: frameBytes 1000 gives payload 994 (0x3E2), so bytes 1 and 2 hold 0x03 and 0xE2.
    // Message number 4094 makes bytes 3 and 4 0xFF and 0xE0. The mount, sequence and time fields
    // stay zero in the template.
    const size_t payload = frameBytes - kHeaderBytes - kCrcBytes;
    uint8_t* t = m_arrTemplate.data();
    t[0] = kPreamble;
    t[1] = static_cast<uint8_t>(payload >> 8);
    t[2] = static_cast<uint8_t>(payload);
    t[3] = static_cast<uint8_t>(kMessageNumber >> 4);
    t[4] = static_cast<uint8_t>((kMessageNumber & 0xF) << 4);
    // Filler: a pattern that changes with the offset, so that shifted or spliced bytes show.
    for (size_t i = kOffFiller; i < frameBytes - kCrcBytes; ++i)
        t[i] = static_cast<uint8_t>(i * 37 + 11);
}

uint32_t FrameLayout::Build(uint8_t* out, uint32_t mount, uint64_t seq, uint64_t sendNs) const {
    // Copying the template first means only the three fields and the CRC are written per frame;
    // out must hold Size() bytes.
    std::memcpy(out, m_arrTemplate.data(), m_nSize);
    WriteBe(out + kOffMount, mount, 4);
    WriteBe(out + kOffSeq, seq, 8);
    WriteBe(out + kOffTime, sendNs, 8);
    const uint32_t crc = Crc24q(out, m_nSize - kCrcBytes);
    WriteBe(out + m_nSize - kCrcBytes, crc, 3);
    return crc;
}

bool FrameLayout::FixedPartMatches(const uint8_t* p) const {
    const uint8_t* t = m_arrTemplate.data();
    // Skips the mountpoint, sequence and time fields and the CRC, because they differ from frame
    // to frame.
    return std::memcmp(p, t, kOffMount) == 0 &&
           std::memcmp(p + kOffFiller, t + kOffFiller, m_nSize - kCrcBytes - kOffFiller) == 0;
}

CSendLog::CSendLog(uint32_t mounts) : m_arrMounts(new Mount[mounts]) {
    for (uint32_t i = 0; i < mounts; ++i)
        m_arrMounts[i].m_arrSlots.reset(new Slot[kSlots]);
}

// Sequence-lock style: the writer announces the seq it is about to overwrite before touching
// the slot; a reader that afterwards sees an announcement of seq + kSlots or later may have read
// a mix of two entries and reports "unknown".
void CSendLog::Record(uint32_t mount, uint64_t seq, uint64_t sendNs, uint32_t crc) {
    Mount& m = m_arrMounts[mount];
    Slot& s = m.m_arrSlots[seq % kSlots];
    // Announcing seq + 1 before touching the slot is what lets Lookup notice reuse. The release
    // fence keeps this store ahead of the slot's stores.
    m.m_nWriting.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.m_nSendNs.store(sendNs, std::memory_order_relaxed);
    // The tag goes last, with release, so a reader that acquires this tag also sees the send time
    // stored just before it.
    s.m_nTag.store((seq << 24) | crc, std::memory_order_release);
}

bool CSendLog::Lookup(uint32_t mount, uint64_t seq, uint64_t* sendNs, uint32_t* crc) const {
    const Mount& m = m_arrMounts[mount];
    const Slot& s = m.m_arrSlots[seq % kSlots];
    const uint64_t tag = s.m_nTag.load(std::memory_order_acquire);
    // ~0 marks a never-written slot. Only the low 40 bits of seq fit above the 24-bit CRC, so seq
    // is masked the same way. Example: seq 5 and seq 4101 share slot 5 but differ in the tag.
    if (tag == ~0ull || (tag >> 24) != (seq & (~0ull >> 24))) return false;
    const uint64_t ns = s.m_nSendNs.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The acquire fence keeps this load after the slot loads. An overwriter of this slot, at seq +
    // kSlots or later, has already announced more than seq + kSlots, so the values just read may
    // be mixed.
    if (m.m_nWriting.load(std::memory_order_relaxed) > seq + kSlots) return false;
    *sendNs = ns;
    *crc = static_cast<uint32_t>(tag & 0xFFFFFF);
    return true;
}

} // namespace corvane::load
