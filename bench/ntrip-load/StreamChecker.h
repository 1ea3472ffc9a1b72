// Checks one client's received stream against what its source sent.
//
// A client's stream is byte-exact when, from the first whole frame it received, it is the
// source's stream: back-to-back frames of its own mountpoint with consecutive sequence numbers,
// each frame equal byte for byte to the one sent (fixed part compared with the layout, send time
// and CRC compared with the send log). Bytes before the first whole frame (the rest of the reply,
// a frame cut by the caster's join point) are skipped. After a mismatch the checker marks the
// stream as having a gap and hunts for the next whole frame, so latency and order are still
// measured for the rest of the stream.
//
// Threads: a checker belongs to one client and is fed only by the client thread. CheckEnv is
// owned by that thread too; the send log inside it is shared with the source thread (see
// CSendLog).
#ifndef CORVANE_BENCH_NTRIP_LOAD_STREAMCHECKER_H
#define CORVANE_BENCH_NTRIP_LOAD_STREAMCHECKER_H

#include "LatencyHistogram.h"
#include "LoadFrame.h"

#include <cstddef>
#include <cstdint>

namespace corvane::load {

// What the checkers of one thread share: the layout, the send log, the measuring window (frames
// sent inside [m_nWindowStartNs, m_nWindowEndNs) count for latency and delivered bytes) and the
// sums over all clients.
struct CheckEnv {
    const FrameLayout* m_pLayout = nullptr;
    const CSendLog* m_pLog = nullptr;
    uint64_t m_nWindowStartNs = ~0ull;
    uint64_t m_nWindowEndNs = ~0ull;
    LatencyHistogram m_histLatency;
    uint64_t m_nDeliveredBytes = 0; // bytes of frames sent inside the window, over all clients
};

class CStreamChecker {
public:
    // Capacity of the buffer that Init must be given: twice the frame size.
    static size_t BufferBytes(size_t frameBytes) { return 2 * frameBytes; }

    // buffer: BufferBytes(frame size) bytes owned by the caller, alive as long as the checker.
    void Init(uint32_t mount, uint8_t* buffer) {
        m_nMount = mount;
        m_pBuf = buffer;
    }
    // Feeds n received bytes, received at nowNs (CLOCK_MONOTONIC).
    void Feed(const uint8_t* p, size_t n, uint64_t nowNs, CheckEnv& env);

    uint64_t Frames() const { return m_nFrames; }
    uint64_t FirstSeq() const { return m_nFirstSeq; }
    uint64_t LastSeq() const { return m_nLastSeq; }
    // True once any byte after the first whole frame differed from the source's stream.
    bool HasGap() const { return m_bGap; }
    uint64_t SkippedFrames() const { return m_nSkipped; }
    uint32_t Mismatches() const { return m_nMismatches; }

private:
    // Checks a whole frame at p; on success counts it and returns true.
    bool Accept(const uint8_t* p, uint64_t nowNs, CheckEnv& env);
    // Works through the buffered bytes; leaves fewer bytes than one frame.
    void Drain(uint64_t nowNs, CheckEnv& env);

    uint8_t* m_pBuf = nullptr;
    uint32_t m_nMount = 0;
    uint32_t m_nHave = 0; // bytes in m_pBuf
    bool m_bSynced = false;
    bool m_bGap = false;
    uint32_t m_nMismatches = 0;
    uint64_t m_nFrames = 0;
    uint64_t m_nFirstSeq = 0;
    uint64_t m_nLastSeq = 0;
    uint64_t m_nSkipped = 0;
};

} // namespace corvane::load

#endif
