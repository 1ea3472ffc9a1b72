// Recognition and framing of a source's correction stream.
//
// Every block a source uploads passes through Feed before the fan-out. The analyser never
// changes or drops data: Feed stores each block whole in a ring of ten slots from which the
// fan-out sends it. On the side it frames the byte stream (RTCM 3, RTCM 2, CMR, OEM binary),
// counts good frames and framing failures, names the stream's format and decodes the reference
// station's position from RTCM 3 messages 1005 and 1006. NTRIP 2.0 sources that send with
// chunked transfer coding have the chunk-size lines removed from the framer's view only.
//
// Threads and locks:
//  - Feed, the setters and the ring accessors run on the completion worker that received the
//    source's block (or on the relay worker that owns the connection); one thread at a time per
//    analyser, no lock. The fan-out reads the slot named by GetRingLast on that same thread
//    right after Feed; a slot is rewritten only after nine further blocks.
//  - The format, the position, the position format and the two counters may be read from any
//    thread (main window, status pages, statistics flush) without a lock. They are relaxed
//    atomics written only by the feeding thread: a reader sees a value of this block or of an
//    adjacent one, and the three coordinates may come from adjacent blocks.
//  - SeedCounts is called once at admission, before the first Feed, by the admitting worker.
#ifndef CORVANE_STREAM_ANALYSER_H
#define CORVANE_STREAM_ANALYSER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "logging/mlog.h"

class StreamAnalyser {
public:
    // Format codes as the displays, the source table and the clients know them.
    enum {
        FORMAT_UNKNOWN = 0,
        FORMAT_CMR = 1,
        FORMAT_RTCM2 = 2,
        FORMAT_RTCM3 = 3,
        FORMAT_OTHER = 4, // known to the displays, never set by the analyser
    };
    static constexpr int RING_SLOTS = 10;
    // Feed stored a block; the caller fans it out and then calls ClearBlockReady.
    static constexpr int BLOCK_READY = 2;

    // pLog: handle for the detail lines (mlog level 5, code 333); null logs nothing. The handle
    // must outlive the analyser.
    explicit StreamAnalyser(MlogHandle* pLog = nullptr);
    StreamAnalyser(const StreamAnalyser&) = delete;
    StreamAnalyser& operator=(const StreamAnalyser&) = delete;

    // "UNKNOWN", "CMR", "RTCM2", "RTCM3", "OTHER"; any other code gives "UNKNOWN".
    static const char* FormatName(int nFormat);

    // Feeding thread. Frames the n bytes, stores them as one ring slot, sets block ready and
    // returns n. n < 0 (or no bytes with n > 0) stores nothing and returns 0.
    int Feed(const uint8_t* pBytes, int n);

    // Feeding thread, before Feed.
    void SetChunked(bool bChunked) { m_bChunked = bChunked; }
    bool IsChunked() const { return m_bChunked; }
    void SetDetail(bool bDetail) { m_bDetail = bDetail; }
    bool IsDetail() const { return m_bDetail; }
    // Admission: the counts continue from the statistics record's VALID and ERROR.
    void SeedCounts(uint64_t nValid, uint64_t nErrors);

    // Any thread.
    int GetFormat() const { return m_nFormat.load(std::memory_order_relaxed); }
    const char* GetFormatName() const { return FormatName(GetFormat()); }
    // 3 once a station position has been decoded from RTCM 3, else 0.
    int GetPositionFormat() const { return m_nPosFormat.load(std::memory_order_relaxed); }
    uint64_t GetValidFrames() const { return m_nValid.load(std::memory_order_relaxed); }
    uint64_t GetErrorFrames() const { return m_nErrors.load(std::memory_order_relaxed); }
    // Degrees north, degrees east, metres above the WGS-84 ellipsoid; 0 until decoded.
    double GetLatitude() const { return m_dLat.load(std::memory_order_relaxed); }
    double GetLongitude() const { return m_dLng.load(std::memory_order_relaxed); }
    double GetHeight() const { return m_dHeight.load(std::memory_order_relaxed); }

    // Feeding thread (the fan-out after Feed).
    int GetBlockReady() const { return m_nBlockReady; }
    void ClearBlockReady() { m_nBlockReady = 0; }
    int GetRingLast() const { return m_nRingLast; }
    // The offset in the last fed block just past the first good frame that ended in it (a
    // frame found by a rescan of a failed one does not count), -1 when none ended there. The
    // stream can change hands there without cutting a frame.
    int GetFirstFrameEnd() const { return m_nFirstFrameEnd; }
    // The bytes of ring slot i (0 ... 9); empty for any other i.
    std::span<const uint8_t> GetBlock(int i) const;

    // WGS-84 ECEF metres to latitude and longitude in degrees and ellipsoidal height in metres.
    static void EcefToGeodetic(double x, double y, double z, double& dLat, double& dLng, double& dHeight);

private:
    // Bytes of the frame buffer in use at most: the longest RTCM 3 frame (3 header bytes, 1023
    // payload bytes, 3 CRC bytes), so every RTCM 3 frame that starts the buffer fits.
    static constexpr int FRAME_MAX = 1029;
    static constexpr int RTCM2_MAX = 102;  // data bytes of the longest RTCM 2 frame, rounded up
    enum { FS_NONE = 0, FS_BINARY = 3, FS_RTCM2_START = 4, FS_RTCM2_FRAME = 5 };
    enum { LAST_NONE = 0, LAST_RTCM3 = 2, LAST_RTCM2 = 4, LAST_CMR = 8 };

    int Rtcm3BodyRun(int nAvail) const;
    int StepByte(uint8_t c);
    int BinaryCheck(uint8_t c);
    void HandleBinaryFrame();
    void HandleRtcm3(int s, int nLen);
    int Rtcm2WordStep(uint8_t c);
    int Rtcm2Fail(uint8_t c);
    int Rtcm2Complete();
    void ClearRtcm2(bool bKeepParityBits);
    void ClearFrame() { m_nBuffered = 0, m_nFrameStart = 0; }
    void CopyCandidateToRescan();
    bool FormatSeen() const { return m_byLastFormat != LAST_NONE; }
    void Append(uint8_t c) { m_szFrame[m_nBuffered++] = c; }

    MlogHandle* m_pLog;

    // Shared with readers on other threads; written by the feeding thread only.
    std::atomic<int> m_nFormat{FORMAT_UNKNOWN};
    std::atomic<int> m_nPosFormat{0};
    std::atomic<uint64_t> m_nValid{0};
    std::atomic<uint64_t> m_nErrors{0};
    std::atomic<double> m_dLat{0.0};
    std::atomic<double> m_dLng{0.0};
    std::atomic<double> m_dHeight{0.0};

    // Feeding thread only.
    bool m_bChunked = false;
    bool m_bDetail = false;
    bool m_bFeeding = false; // bytes come from Feed, not from a rescan of a failed frame
    bool m_bHunting = false; // after a failure with a known format: wait for its start byte
    uint8_t m_byLastFormat = LAST_NONE;
    int m_nFrameState = FS_NONE;
    int m_nFrameStart = 0;
    int m_nBuffered = 0;
    int m_nRescanLen = 0;

    // RTCM 2 word state: 30-bit words with the previous word's D29*/D30* in bits 31 and 30.
    uint32_t m_uWord = 0;
    int m_nWordBytes = 0; // data bytes collected, 3 per word; 0 until the preamble word
    int m_nWordBits = 0;
    int m_nWordFrameLen = 0; // data bytes of the frame, known after the second word

    int m_nChunkRemain = 0;
    int m_nChunkConsumed = 0;
    char m_szChunkSize[8] = {};
    int m_nChunkSizeLen = 0;

    int m_nFeedPos = 0;         // index in the fed block of the byte being stepped
    int m_nFirstFrameEnd = -1;  // see GetFirstFrameEnd
    void MarkFrameEnd() {
        if (m_bFeeding && m_nFirstFrameEnd < 0) m_nFirstFrameEnd = m_nFeedPos + 1;
    }
    int m_nBlockReady = 0;
    int m_nRingNext = 0;
    int m_nRingLast = 0;
    std::array<std::vector<uint8_t>, RING_SLOTS> m_arrRing;

    std::array<uint8_t, FRAME_MAX + 1> m_szFrame{};
    std::array<uint8_t, FRAME_MAX + 1> m_szRescan{};
    std::array<uint8_t, RTCM2_MAX> m_arrWord{};
};

#endif
