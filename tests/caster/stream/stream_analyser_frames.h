// Frame builders for the stream analyser's tests, fuzz seeds and benchmark. Written from the
// public framing rules (CRCs bit by bit, GPS parity from its equations) so that they check the
// analyser rather than restate it.
#ifndef CORVANE_TESTS_STREAM_ANALYSER_FRAMES_H
#define CORVANE_TESTS_STREAM_ANALYSER_FRAMES_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}
inline void Append(Bytes& to, const std::string& from) {
    to.insert(to.end(), from.begin(), from.end());
}

class BitWriter {
public:
    void Put(uint64_t v, int nBits) {
        for (int i = nBits - 1; i >= 0; --i) {
            if (m_nPos % 8 == 0) m_bytes.push_back(0);
            if ((v >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_nPos % 8));
            ++m_nPos;
        }
    }
    Bytes Take() { return m_bytes; }

private:
    Bytes m_bytes;
    int m_nPos = 0;
};

inline uint32_t Crc24qBitwise(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            bool bTop = ((crc >> 23) & 1) ^ ((p[i] >> b) & 1);
            crc = (crc << 1) & 0xFFFFFF;
            if (bTop) crc ^= 0x864CFB;
        }
    }
    return crc;
}

inline uint32_t Crc32OemBitwise(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

// An RTCM 3 transport frame around the payload; bBadCrc flips one CRC bit.
inline Bytes Rtcm3(const Bytes& payload, bool bBadCrc = false) {
    Bytes f = {0xD3, static_cast<uint8_t>((payload.size() >> 8) & 3), static_cast<uint8_t>(payload.size())};
    Append(f, payload);
    uint32_t crc = Crc24qBitwise(f.data(), f.size()) ^ (bBadCrc ? 1u : 0u);
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

// A payload of nLen bytes that starts with the 12-bit message number; the rest is filler that
// holds no 0xD3 unless bWithD3.
inline Bytes Payload(int nType, int nLen, uint32_t uSeed = 1, bool bWithD3 = false) {
    BitWriter w;
    w.Put(static_cast<uint64_t>(nType), 12);
    w.Put(uSeed & 0xF, 4);
    Bytes p = w.Take();
    while (static_cast<int>(p.size()) < nLen) {
        uSeed = uSeed * 1103515245u + 12345u;
        uint8_t b = static_cast<uint8_t>(uSeed >> 16);
        // No start byte of any framing in the filler, unless asked for.
        if (!bWithD3 && (b == 0xD3 || b == 0xAA || b == 0x02 || b == 0x66 || b == 0x59)) b = 0x52;
        p.push_back(b);
    }
    p.resize(static_cast<size_t>(nLen));
    return p;
}

inline Bytes Rtcm3Msg(int nType, int nLen, uint32_t uSeed = 1, bool bBadCrc = false) {
    return Rtcm3(Payload(nType, nLen, uSeed), bBadCrc);
}

// Message 1005 (or 1006 with an antenna height) for an ECEF position in metres.
inline Bytes StationPayload(int nType, double x, double y, double z, int nStation = 2003) {
    BitWriter w;
    w.Put(static_cast<uint64_t>(nType), 12);
    w.Put(static_cast<uint64_t>(nStation), 12);
    w.Put(0, 6);   // ITRF year
    w.Put(0xF, 4); // GPS, GLONASS, Galileo, reference station
    w.Put(static_cast<uint64_t>(std::llround(x * 10000.0)), 38);
    w.Put(0, 2);
    w.Put(static_cast<uint64_t>(std::llround(y * 10000.0)), 38);
    w.Put(0, 2);
    w.Put(static_cast<uint64_t>(std::llround(z * 10000.0)), 38);
    if (nType == 1006) w.Put(15000, 16); // 1.5 m antenna height
    return w.Take();
}

// CMR: STX, status, type, length, data, checksum over status ... data, ETX.
inline Bytes Cmr(uint8_t byType, const Bytes& data, bool bBadSum = false) {
    Bytes f = {0x02, 0x00, byType, static_cast<uint8_t>(data.size())};
    Append(f, data);
    uint8_t bySum = 0;
    for (size_t i = 1; i < f.size(); ++i)
        bySum = static_cast<uint8_t>(bySum + f[i]);
    f.push_back(static_cast<uint8_t>(bySum + (bBadSum ? 1 : 0)));
    f.push_back(0x03);
    return f;
}

// OEM binary: 28-byte header (sync, header length, message id, ..., message length), message,
// CRC-32 little endian.
inline Bytes Oem(uint16_t uId, const Bytes& msg, bool bBadCrc = false) {
    Bytes f(28, 0);
    f[0] = 0xAA, f[1] = 0x44, f[2] = 0x12, f[3] = 28;
    f[4] = static_cast<uint8_t>(uId), f[5] = static_cast<uint8_t>(uId >> 8);
    f[8] = static_cast<uint8_t>(msg.size()), f[9] = static_cast<uint8_t>(msg.size() >> 8);
    Append(f, msg);
    uint32_t crc = Crc32OemBitwise(f.data(), f.size()) ^ (bBadCrc ? 0x100u : 0u);
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return f;
}

// RTCM 2 encoder with the GPS parity equations. Keeps D29*/D30* across words and frames.
class Rtcm2Encoder {
public:
    // One frame: header words (preamble 0x66, type, station; z-count, sequence, length, health)
    // and the data words. nBadWord >= 0 breaks that word's parity. bZeroTail varies the last
    // three data bits of the last word until its D29 and D30 are 0, so that the next frame is
    // sent uninverted and checks against zero parity bits.
    Bytes Frame(int nType, const std::vector<uint32_t>& data, int nBadWord = -1, bool bZeroTail = false) {
        std::vector<uint32_t> words = {
            0x66u << 16 | static_cast<uint32_t>(nType & 0x3F) << 10 | 123u,
            static_cast<uint32_t>(4321u << 11 | 5u << 8 | (data.size() & 0x1F) << 3)};
        words.insert(words.end(), data.begin(), data.end());
        Bytes out;
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t d = words[i] & 0xFFFFFF;
            uint32_t uWord = Encode(d);
            for (uint32_t x = 1; bZeroTail && i + 1 == words.size() && (uWord & 3) && x < 8; ++x)
                uWord = Encode(d ^ x);
            if (static_cast<int>(i) == nBadWord) uWord ^= 4; // D28
            for (int k = 0; k < 5; ++k) {
                uint8_t c = 0x40;
                for (int j = 0; j < 6; ++j)
                    c |= static_cast<uint8_t>(((uWord >> (29 - (6 * k + j))) & 1) << j);
                out.push_back(c);
            }
            m_d29 = (uWord >> 1) & 1;
            m_d30 = uWord & 1;
        }
        return out;
    }
    bool TailIsZero() const { return m_d29 == 0 && m_d30 == 0; }

private:
    // The 30 transmitted bits of data word d after the current D29*/D30*.
    uint32_t Encode(uint32_t d) const {
        // ICD parity equations: index 0 is D29*, 1 is D30*, then data bit numbers d1 ... d24.
        static const std::vector<std::vector<int>> kEq = {
            {0, 1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23},
            {1, 2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24},
            {0, 1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22},
            {1, 2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23},
            {1, 1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24},
            {0, 3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}};
        auto bit = [&](int i) { return (d >> (24 - i)) & 1u; };
        uint32_t uWord = (m_d30 ? ~d & 0xFFFFFF : d) << 6;
        for (int p = 0; p < 6; ++p) {
            uint32_t v = kEq[static_cast<size_t>(p)][0] == 0 ? m_d29 : m_d30;
            for (size_t j = 1; j < kEq[static_cast<size_t>(p)].size(); ++j)
                v ^= bit(kEq[static_cast<size_t>(p)][j]);
            uWord |= v << (5 - p);
        }
        return uWord;
    }
    uint32_t m_d29 = 0, m_d30 = 0;
};

} // namespace frames

#endif
