#include "StreamAnalyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// CRC-24Q (polynomial 0x1864CFB, initial value 0), one table step per byte.
constexpr std::array<uint32_t, 256> MakeCrc24qTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
        t[i] = crc & 0xFFFFFF;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc24q = MakeCrc24qTable();

uint32_t Crc24q(const uint8_t* p, int n) {
    uint32_t crc = 0;
    for (int i = 0; i < n; ++i)
        crc = ((crc << 8) & 0xFFFFFF) ^ kCrc24q[(crc >> 16) ^ p[i]];
    return crc;
}

// The OEM binary CRC-32: reflected polynomial 0xEDB88320, initial value 0, no final inversion.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        t[i] = crc;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc32 = MakeCrc32Table();

uint32_t Crc32Oem(const uint8_t* p, int n) {
    uint32_t crc = 0;
    for (int i = 0; i < n; ++i)
        crc = (crc >> 8) ^ kCrc32[(crc ^ p[i]) & 0xFF];
    return crc;
}

// Bits pos ... pos+len-1 (len <= 64) of p, bit 0 being the most significant bit of p[0].
uint64_t GetBitsU(const uint8_t* p, int pos, int len) {
    uint64_t v = 0;
    for (int i = pos; i < pos + len; ++i)
        v = (v << 1) | ((p[i >> 3] >> (7 - (i & 7))) & 1u);
    return v;
}

int64_t GetBitsS(const uint8_t* p, int pos, int len) {
    uint64_t v = GetBitsU(p, pos, len);
    if (v & (uint64_t{1} << (len - 1))) v |= ~uint64_t{0} << len;
    return static_cast<int64_t>(v);
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// GPS parity of a 30-bit word whose bits 31 and 30 carry the previous word's D29* and D30*.
// On success writes the three data bytes (inverted back when D30* was set).
bool Rtcm2Parity(uint32_t uWord, uint8_t* pData) {
    static constexpr uint32_t kMasks[6] = {0xBB1F3480, 0x5D8F9A40, 0xAEC7CD00,
                                           0x5763E680, 0x6BB1F340, 0x8B7A89C0};
    if (uWord & 0x40000000) uWord ^= 0x3FFFFFC0;
    uint32_t uParity = 0;
    for (uint32_t uMask : kMasks)
        uParity = (uParity << 1) | static_cast<uint32_t>(__builtin_parity((uWord & uMask) >> 6));
    if (uParity != (uWord & 0x3F)) return false;
    pData[0] = static_cast<uint8_t>(uWord >> 22);
    pData[1] = static_cast<uint8_t>(uWord >> 14);
    pData[2] = static_cast<uint8_t>(uWord >> 6);
    return true;
}

// "%x" as the C runtime reads a chunk-size line: leading blanks, an optional "+" and "0x",
// hexadecimal digits up to the first other character; no digits give 0. A minus sign is not a
// chunk size and gives 0 as well (a negative size would never be used up).
int ParseChunkSize(const char* sz) {
    while (*sz == ' ' || (*sz >= '\t' && *sz <= '\r'))
        ++sz;
    if (*sz == '+') ++sz;
    if (sz[0] == '0' && (sz[1] == 'x' || sz[1] == 'X')) sz += 2;
    int n = 0; // at most 7 digits: fits
    for (;; ++sz) {
        int d;
        if (*sz >= '0' && *sz <= '9')
            d = *sz - '0';
        else if (*sz >= 'a' && *sz <= 'f')
            d = *sz - 'a' + 10;
        else if (*sz >= 'A' && *sz <= 'F')
            d = *sz - 'A' + 10;
        else
            break;
        n = n * 16 + d;
    }
    return n;
}

} // namespace

StreamAnalyser::StreamAnalyser(MlogHandle* pLog) : m_pLog(pLog) {}

const char* StreamAnalyser::FormatName(int nFormat) {
    switch (nFormat) {
    case FORMAT_CMR:
        return "CMR";
    case FORMAT_RTCM2:
        return "RTCM2";
    case FORMAT_RTCM3:
        return "RTCM3";
    case FORMAT_OTHER:
        return "OTHER";
    default:
        return "UNKNOWN";
    }
}

void StreamAnalyser::SeedCounts(uint64_t nValid, uint64_t nErrors) {
    m_nValid.store(nValid, std::memory_order_relaxed);
    m_nErrors.store(nErrors, std::memory_order_relaxed);
}

std::span<const uint8_t> StreamAnalyser::GetBlock(int i) const {
    if (i < 0 || i >= RING_SLOTS) return {};
    return {m_arrRing[i].data(), m_arrRing[i].size()};
}

int StreamAnalyser::Feed(const uint8_t* pBytes, int n) {
    if (n < 0 || (n > 0 && pBytes == nullptr)) return 0;

    // a and bInStreak live across the bytes of this call: a is where the rescan restarts after
    // a frame it found fails again.
    int a = 0;
    bool bInStreak = true;
    m_nFirstFrameEnd = -1;
    for (int i = 0; i < n; ++i) {
        m_bFeeding = true;
        m_nFeedPos = i;
        // Fast path through the body of an RTCM 3 candidate whose length is known and fits:
        // every byte before its last one would only be appended by StepByte (result 0), so
        // they are copied in one go. The last byte goes through StepByte and runs the CRC.
        if (int k = Rtcm3BodyRun(n - i); k > 0) {
            std::memcpy(m_szFrame.data() + m_nBuffered, pBytes + i, static_cast<size_t>(k));
            m_nBuffered += k;
            if (m_bChunked) m_nChunkConsumed += k;
            i += k - 1;
            continue;
        }
        int r = StepByte(pBytes[i]);
        if (r < 0 && m_bHunting) {
            // The failed candidate is in the rescan buffer: look for a frame that began inside
            // it. Bytes before the next start byte of the known format are dropped (hunting).
            m_bFeeding = false;
            for (int p = 1; p < m_nRescanLen; ++p) {
                r = StepByte(m_szRescan[p]);
                if (!m_bHunting && bInStreak) {
                    a = p;
                    bInStreak = false;
                }
                if (r < 0 && m_bHunting) {
                    p = a;
                    bInStreak = true;
                }
            }
            m_bHunting = false;
            if (m_nRescanLen >= a) m_nRescanLen -= a;
        }
        // One error for a failure that no rescan followed, or whose rescan ended failing.
        if (r < 0) m_nErrors.store(m_nErrors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::vector<uint8_t>& slot = m_arrRing[m_nRingNext];
    slot.assign(pBytes, pBytes + n); // reuses the slot's capacity once it has grown
    m_arrRing[(m_nRingNext + 1) % RING_SLOTS].clear();
    m_nBlockReady = BLOCK_READY;
    m_nRingLast = m_nRingNext;
    m_nRingNext = (m_nRingNext + 1) % RING_SLOTS;
    return n;
}

// How many of the next nAvail fed bytes StepByte would only append to the current RTCM 3
// candidate: its header is in, its length passed the size check, and the bytes end before its
// last byte (and, with chunked coding, before the end of the current chunk). 0 otherwise.
int StreamAnalyser::Rtcm3BodyRun(int nAvail) const {
    if (m_nFrameState != FS_BINARY || m_bHunting) return 0;
    const int s = m_nFrameStart;
    if (m_nBuffered - s < 3 || m_szFrame[s] != 0xD3) return 0;
    const int nLen = (m_szFrame[s + 1] & 3) * 256 + m_szFrame[s + 2] + 3;
    if (s + nLen + 3 > FRAME_MAX) return 0;
    int k = s + nLen + 3 - 1 - m_nBuffered;
    if (m_bChunked) {
        if (m_nChunkRemain == 0) return 0; // a chunk-size line comes next
        k = std::min(k, m_nChunkRemain - m_nChunkConsumed - 1);
    }
    return std::max(0, std::min(k, nAvail));
}

// 0: consumed; 1: kept, no frame yet; -1: a candidate frame failed.
int StreamAnalyser::StepByte(uint8_t c) {
    // Chunked coding: size lines and the CR LF after each chunk's data are not framed. Only fed
    // bytes are decoded; rescanned bytes were decoded when they were fed.
    if (m_bChunked && m_bFeeding) {
        if (m_nChunkRemain == 0) {
            if (c == '\n') {
                m_szChunkSize[m_nChunkSizeLen] = 0;
                m_nChunkRemain = ParseChunkSize(m_szChunkSize);
                m_nChunkSizeLen = 0;
                m_szChunkSize[0] = 0;
                m_nChunkConsumed = 0;
            } else if (m_nChunkSizeLen < 7) {
                m_szChunkSize[m_nChunkSizeLen++] = static_cast<char>(c);
                m_szChunkSize[m_nChunkSizeLen] = 0;
            }
            return 0;
        }
        if (++m_nChunkConsumed >= m_nChunkRemain) {
            m_nChunkRemain = 0;
            m_nChunkConsumed = 0;
            m_nChunkSizeLen = 0;
            m_szChunkSize[0] = 0;
        }
    }

    if (m_nBuffered >= FRAME_MAX) {
        ClearFrame();
        ClearRtcm2(false);
        m_nFrameState = FS_NONE;
    }

    if (m_nFrameState == FS_NONE) {
        bool bBinary, bRtcm2;
        if (!m_bHunting) {
            bBinary = c == 0xAA || c == 0xD3 || c == 0x02;
            bRtcm2 = c == 0x66 || c == 0x59; // 0x59: 0x66 with its six data bits reversed
        } else {
            bBinary =
                (m_byLastFormat == LAST_RTCM3 && c == 0xD3) || (m_byLastFormat == LAST_CMR && c == 0x02);
            bRtcm2 = m_byLastFormat == LAST_RTCM2 && (c == 0x66 || c == 0x59);
        }
        if (bBinary || bRtcm2) {
            m_nFrameState = bBinary ? FS_BINARY : FS_RTCM2_START;
            m_nFrameStart = m_nBuffered;
            m_bHunting = false;
        }
    }

    if (m_bHunting) return 0;

    switch (m_nFrameState) {
    case FS_BINARY: {
        int r = BinaryCheck(c);
        if (r > 0) return 0;
        if (r == 0) {
            MarkFrameEnd();
            HandleBinaryFrame();
            m_nFrameState = FS_NONE;
            ClearFrame();
            m_bHunting = false;
            return 0;
        }
        if (FormatSeen() && m_bFeeding) CopyCandidateToRescan();
        ClearFrame();
        m_nFrameState = FS_NONE;
        if (FormatSeen()) m_bHunting = true;
        return -1;
    }
    case FS_RTCM2_START: {
        int k = m_nBuffered - m_nFrameStart;
        bool bSixOfEight = (c & 0xC0) == 0x40;
        if (k <= 10 && !bSixOfEight) return Rtcm2Fail(c);
        if (k == 10) {
            if (m_nWordBytes == 0) return Rtcm2Fail(c);
            m_nFrameState = FS_RTCM2_FRAME;
        }
        int r = Rtcm2WordStep(c);
        if (r < 0) return Rtcm2Fail(c);
        if (k < 5 || m_nWordBytes > 0) {
            Append(c);
            // A two-word frame (no data words) can end before the tenth byte.
            if (r == 0) return Rtcm2Complete();
            return 0;
        }
        return Rtcm2Fail(c);
    }
    case FS_RTCM2_FRAME: {
        int r = Rtcm2WordStep(c);
        Append(c);
        if (r == 1) return 0;
        if (r == 0 && m_nWordBytes > 0) return Rtcm2Complete();
        ClearRtcm2(false);
        m_nFrameState = FS_NONE;
        if (FormatSeen() && m_bFeeding) CopyCandidateToRescan();
        m_nFrameStart = 0;
        if (FormatSeen()) m_bHunting = true;
        return -1;
    }
    default:
        break;
    }

    // No frame: text such as NMEA sentences is kept up to its line end and then discarded.
    Append(c);
    if (c == '\n' && !m_bHunting) {
        ClearFrame();
        return 0;
    }
    return 1;
}

// A candidate that began with an RTCM 2 start byte failed in its first ten bytes.
int StreamAnalyser::Rtcm2Fail(uint8_t c) {
    ClearRtcm2(false);
    if (FormatSeen() && m_bFeeding) {
        Append(c);
        CopyCandidateToRescan();
    }
    m_nFrameStart = 0;
    m_nFrameState = FS_NONE;
    if (FormatSeen()) {
        m_bHunting = true;
        return -1;
    }
    // Nothing known yet: the bytes are unframed text, as in state 0.
    Append(c);
    if (c == '\n') {
        ClearFrame();
        return 0;
    }
    return 1;
}

int StreamAnalyser::Rtcm2Complete() {
    MarkFrameEnd();
    int nLen = m_nBuffered - m_nFrameStart;
    // The word step left the last word's D29*/D30* in the shift word: the next frame's first
    // word is checked against them (its data is sent inverted when D30* is set).
    ClearRtcm2(true);
    m_nFrameState = FS_NONE;
    ClearFrame();
    m_nValid.store(m_nValid.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_byLastFormat = LAST_RTCM2;
    m_nFormat.store(FORMAT_RTCM2, std::memory_order_relaxed);
    m_bHunting = false;
    if (m_bDetail && m_pLog) mlog(m_pLog, 5, 333, "[RTCM2] LENGTH:%d", nLen);
    return 0;
}

void StreamAnalyser::ClearRtcm2(bool bKeepParityBits) {
    m_uWord = bKeepParityBits ? (m_uWord & 3u) : 0;
    m_nWordBytes = 0;
    m_nWordBits = 0;
    m_nWordFrameLen = 0;
}

void StreamAnalyser::CopyCandidateToRescan() {
    int n = m_nBuffered - m_nFrameStart;
    if (n < 0) n = 0;
    std::memcpy(m_szRescan.data(), m_szFrame.data() + m_nFrameStart, static_cast<size_t>(n));
    m_nRescanLen = n;
}

// 1: more bytes needed; 0: the buffer holds a complete good frame; -1: the candidate failed.
// c is appended in every case.
int StreamAnalyser::BinaryCheck(uint8_t c) {
    const int s = m_nFrameStart;
    const int n = m_nBuffered - s;
    const uint8_t* f = m_szFrame.data() + s;
    if (n < 3) {
        Append(c);
        return 1;
    }
    if (f[0] == 0xAA && f[1] == 0x44 && f[2] == 0x12) {
        Append(c);
        if (n < 10) return 1;
        int nLen = f[3] + (f[8] | f[9] << 8);
        if (nLen > 1020 - s) return -1;
        int nEnd = s + nLen + 4;
        if (m_nBuffered < nEnd) return 1;
        if (m_nBuffered > nEnd) return -1;
        return Le32(f + nLen) == Crc32Oem(f, nLen) ? 0 : -1;
    }
    if (f[0] == 0xD3) {
        int nLen = (f[1] & 3) * 256 + f[2] + 3;
        Append(c);
        // Header and payload, then the CRC: the whole frame must fit behind its start.
        if (s + nLen + 3 > FRAME_MAX) return -1;
        int nEnd = s + nLen + 3;
        if (m_nBuffered < nEnd) return 1;
        if (m_nBuffered > nEnd) return -1;
        uint32_t uCrc = uint32_t{f[nLen]} << 16 | uint32_t{f[nLen + 1]} << 8 | f[nLen + 2];
        return Crc24q(f, nLen) == uCrc ? 0 : -1;
    }
    if (f[0] == 0x02) {
        Append(c);
        if (n < 4) return 1;
        int nLen = f[3];
        int nEnd = s + nLen + 6;
        if (m_nBuffered < nEnd) return 1;
        if (m_nBuffered > nEnd) return -1;
        uint8_t bySum = 0;
        for (int i = 1; i <= nLen + 3; ++i)
            bySum = static_cast<uint8_t>(bySum + f[i]);
        return f[nLen + 5] == 0x03 && f[nLen + 4] == bySum ? 0 : -1;
    }
    Append(c);
    return -1;
}

void StreamAnalyser::HandleBinaryFrame() {
    const int s = m_nFrameStart;
    const uint8_t* f = m_szFrame.data() + s;
    switch (f[0]) {
    case 0xD3:
        HandleRtcm3(s, (f[1] & 3) * 256 + f[2] + 3);
        break;
    case 0x02: {
        m_nValid.store(m_nValid.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        m_byLastFormat = LAST_CMR;
        m_nFormat.store(FORMAT_CMR, std::memory_order_relaxed);
        if (m_bDetail && m_pLog) {
            int nType = 0;
            if (f[2] == 0x93) {
                static constexpr int kTypes[8] = {103, 105, 310, 0, 0, 0, 0, 0};
                nType = kTypes[f[5] >> 5];
            } else if (f[2] == 0x94) {
                nType = 717;
            }
            mlog(m_pLog, 5, 333, "[CMR] LENGTH:%d, TYPE:%d", f[3] + 4, nType);
        }
        break;
    }
    case 0xAA:
        if (m_bDetail && m_pLog) {
            int nMsgLen = f[8] | f[9] << 8;
            int nId = static_cast<int16_t>(static_cast<uint16_t>(f[4] | f[5] << 8));
            mlog(m_pLog, 5, 333, "[BINARY DATA] LENGTH:%d, TYPE:%d", nMsgLen + 28, nId);
        }
        break;
    default:
        break;
    }
}

// nLen: header and payload bytes of the good frame at s (payload = nLen - 3).
void StreamAnalyser::HandleRtcm3(int s, int nLen) {
    const uint8_t* f = m_szFrame.data() + s;
    m_nValid.store(m_nValid.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_byLastFormat = LAST_RTCM3;
    m_nFormat.store(FORMAT_RTCM3, std::memory_order_relaxed);
    // A payload shorter than 2 bytes lends its CRC bytes to the number; they are in the frame.
    int nType = static_cast<int>(GetBitsU(f, 24, 12));
    if (m_bDetail && m_pLog) mlog(m_pLog, 5, 333, "[RTCM3] LENGTH:%d, TYPE:%d", nLen, nType);
    int nPayload = nLen - 3;
    if ((nType == 1005 && nPayload == 19) || (nType == 1006 && nPayload == 21)) {
        // Station ID (bits 36-47) and, for 1006, the antenna height (bits 176-191) are not used.
        double x = static_cast<double>(GetBitsS(f, 58, 38)) * 0.0001;
        double y = static_cast<double>(GetBitsS(f, 98, 38)) * 0.0001;
        double z = static_cast<double>(GetBitsS(f, 138, 38)) * 0.0001;
        double dLat, dLng, dHeight;
        EcefToGeodetic(x, y, z, dLat, dLng, dHeight);
        m_dLat.store(dLat, std::memory_order_relaxed);
        m_dLng.store(dLng, std::memory_order_relaxed);
        m_dHeight.store(dHeight, std::memory_order_relaxed);
        m_nPosFormat.store(FORMAT_RTCM3, std::memory_order_relaxed);
    }
}

void StreamAnalyser::EcefToGeodetic(double x, double y, double z, double& dLat, double& dLng,
                                    double& dHeight) {
    constexpr double kA = 6378137.0;
    constexpr double kE2 = 0.0066943799901413165;
    constexpr double kRadToDeg = 57.29577951308232;
    const double r2 = x * x + y * y;
    double zi = z, zk = 0.0, v = kA;
    // Converges in a handful of steps for any station; the cap bounds coordinates from a
    // damaged or hostile stream that would not settle.
    for (int i = 0; i < 100 && std::fabs(zi - zk) >= 0.0001; ++i) {
        zk = zi;
        double sinp = zi / std::sqrt(r2 + zi * zi);
        v = kA / std::sqrt(1.0 - kE2 * sinp * sinp);
        zi = z + v * kE2 * sinp;
    }
    if (r2 > 1e-12) {
        dLat = std::atan(zi / std::sqrt(r2)) * kRadToDeg;
        dLng = std::atan2(y, x) * kRadToDeg;
    } else {
        dLat = (z < 0.0 ? -90.0 : 90.0);
        dLng = 0.0;
    }
    dHeight = std::sqrt(r2 + zi * zi) - v;
}

// Shifts the six data bits of c into the word, least significant first. 1: more bits needed;
// 0: the frame's data bytes are complete; -1: not a six-of-eight byte or a word failed parity.
int StreamAnalyser::Rtcm2WordStep(uint8_t c) {
    if ((c & 0xC0) != 0x40) return -1;
    for (int i = 0; i < 6; ++i) {
        m_uWord = (m_uWord << 1) | ((c >> i) & 1u);
        if (m_nWordBytes == 0) {
            uint32_t uPreamble = (m_uWord >> 22) & 0xFF;
            if (m_uWord & 0x40000000) uPreamble ^= 0xFF;
            if (uPreamble == 0x66 && Rtcm2Parity(m_uWord, m_arrWord.data())) {
                m_nWordBytes = 3;
                m_nWordBits = 0;
            }
            continue;
        }
        if (++m_nWordBits < 30) continue;
        m_nWordBits = 0;
        if (m_nWordBytes + 3 > RTCM2_MAX || !Rtcm2Parity(m_uWord, m_arrWord.data() + m_nWordBytes)) {
            m_nWordBytes = 0;
            m_uWord &= 3u;
            return -1;
        }
        m_nWordBytes += 3;
        if (m_nWordBytes == 6) m_nWordFrameLen = (m_arrWord[5] >> 3) * 3 + 6;
        if (m_nWordFrameLen > 0 && m_nWordBytes >= m_nWordFrameLen) {
            m_uWord &= 3u;
            return 0;
        }
    }
    return 1;
}
