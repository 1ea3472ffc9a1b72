// Random bytes in random block splits, with chunked decoding on or off and detail lines on or
// off: the analyser must not crash or read outside its buffers, its ring must hand back exactly
// the bytes fed, and its counts may only grow.
#include "caster/stream/StreamAnalyser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream_analyser_frames.h"

// Detail lines go nowhere; the real library is not needed to exercise the formatting calls.
extern "C" int mlog(MlogHandle*, int, int, const char*, ...) {
    return 0;
}

namespace {

// Builds well-formed frames around pieces of the input so that good-frame handling (station
// positions from arbitrary coordinates, CMR types, RTCM 2 words) is reached as well: each piece
// is a kind byte, a length byte and that many bytes.
frames::Bytes Structured(const uint8_t* p, size_t n) {
    frames::Bytes out;
    frames::Rtcm2Encoder rtcm2;
    size_t i = 0;
    while (i + 2 <= n) {
        uint8_t byKind = p[i];
        size_t nLen = std::min<size_t>(p[i + 1], n - i - 2);
        frames::Bytes piece(p + i + 2, p + i + 2 + nLen);
        i += 2 + nLen;
        switch (byKind % 7) {
        case 0:
            frames::Append(out, piece);
            break;
        case 1:
            frames::Append(out, frames::Rtcm3(piece, byKind & 0x80));
            break;
        case 2: {
            // A 1005 or 1006 of the right length with arbitrary content after the number.
            piece.resize(byKind & 0x40 ? 21 : 19);
            piece[0] = 0x3E;
            piece[1] = static_cast<uint8_t>((byKind & 0x40 ? 0xE0 : 0xD0) | (piece[1] & 0x0F));
            frames::Append(out, frames::Rtcm3(piece));
            break;
        }
        case 3:
            frames::Append(out, frames::Cmr(piece.empty() ? 0x93 : piece[0], piece, byKind & 0x80));
            break;
        case 4:
            frames::Append(out, frames::Oem(static_cast<uint16_t>(byKind << 8 | nLen), piece, byKind & 0x80));
            break;
        case 5: {
            std::vector<uint32_t> words;
            for (size_t k = 0; k + 3 <= piece.size(); k += 3)
                words.push_back(uint32_t{piece[k]} << 16 | uint32_t{piece[k + 1]} << 8 | piece[k + 2]);
            if (words.size() > 31) words.resize(31);
            frames::Append(out, rtcm2.Frame(byKind >> 3, words, (byKind & 0x80) ? byKind % 3 : -1));
            break;
        }
        default: {
            char sz[16];
            snprintf(sz, sizeof sz, "%zx\r\n", nLen);
            frames::Append(out, std::string(sz));
            frames::Append(out, piece);
            frames::Append(out, std::string("\r\n"));
            break;
        }
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: options; second: seed of the block sizes; the rest is the stream, or the
    // pieces the stream is built from.
    const bool bChunked = data[0] & 1;
    const bool bDetail = data[0] & 2;
    const bool bSeeded = data[0] & 4;
    const bool bStructured = data[0] & 8;
    uint32_t uRand = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;
    static frames::Bytes built;
    if (bStructured) {
        built = Structured(data, size);
        data = built.data();
        size = built.size();
    }

    static MlogHandle log{};
    StreamAnalyser an(&log);
    an.SetChunked(bChunked);
    an.SetDetail(bDetail);
    if (bSeeded) an.SeedCounts(~uint64_t{0} - 1000000, 5);
    uint64_t nValid = an.GetValidFrames(), nErrors = an.GetErrorFrames();

    size_t i = 0;
    while (i < size) {
        uRand = uRand * 1103515245u + 12345u;
        // Mostly small blocks so that frames straddle them; now and then a large one.
        size_t n = (uRand >> 16) % 64 + 1;
        if ((uRand >> 8) % 16 == 0) n = (uRand >> 12) % 9000 + 1;
        if (n > size - i) n = size - i;
        if (an.Feed(data + i, static_cast<int>(n)) != static_cast<int>(n)) abort();
        if (an.GetBlockReady() != StreamAnalyser::BLOCK_READY) abort();
        auto block = an.GetBlock(an.GetRingLast());
        if (block.size() != n || std::memcmp(block.data(), data + i, n) != 0) abort();
        an.ClearBlockReady();
        if (an.GetValidFrames() < nValid || an.GetErrorFrames() < nErrors) abort();
        nValid = an.GetValidFrames();
        nErrors = an.GetErrorFrames();
        int nFormat = an.GetFormat();
        if (nFormat < StreamAnalyser::FORMAT_UNKNOWN || nFormat > StreamAnalyser::FORMAT_RTCM3) abort();
        i += n;
    }
    return 0;
}
