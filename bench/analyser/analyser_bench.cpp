// StreamAnalyser::Feed throughput on one core, against memcpy of the same blocks into a ring of
// ten 1 KiB slots (what Feed does with each block besides framing it), both in this run.
//
// The stream is built from the recorded stations in the data folder: the 8-minute MSM7 capture
// repeated with a 1005 every 40 frames (about every 5 s), then the two-station capture (which
// has its own 1005), with a GGA
// sentence every 8 frames (about once per epoch) and every 150th frame damaged in turn by a
// flipped payload byte, a cut-off tail or a run of line noise before it. It is fed in 1 KiB
// blocks. The frame counts the analyser reports are checked against what was put in.
//
// Usage: bench_analyser [passes over the stream per round, default 20] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "caster/stream/StreamAnalyser.h"
#include "stream_analyser_frames.h"

using Clock = std::chrono::steady_clock;
using frames::Bytes;

namespace {

constexpr size_t kBlock = 1024;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_analyser: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Length of the good RTCM 3 frame at p (n bytes available), or 0.
size_t GoodFrame(const uint8_t* p, size_t n) {
    if (n < 6 || p[0] != 0xD3) return 0;
    size_t len = ((p[1] & 3u) << 8 | p[2]) + 3;
    if (len + 3 > n) return 0;
    uint32_t crc = uint32_t{p[len]} << 16 | uint32_t{p[len + 1]} << 8 | p[len + 2];
    return frames::Crc24qBitwise(p, len) == crc ? len + 3 : 0;
}

std::string Gga(int nSecond) {
    char body[128];
    std::snprintf(body, sizeof body,
                  "GPGGA,%02d%02d%02d.00,3518.9323,S,14900.6030,E,4,18,0.7,800.0,M,20.1,M,1.0,0000",
                  (nSecond / 3600) % 24, (nSecond / 60) % 60, nSecond % 60);
    uint8_t sum = 0;
    for (const char* c = body; *c; ++c)
        sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t>(*c));
    char line[160];
    std::snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum);
    return line;
}

struct Stream {
    Bytes bytes;
    uint64_t nGood = 0;    // good RTCM 3 frames put in
    uint64_t nDamaged = 0; // frames damaged on purpose
};

// Appends the recording with the injections; frame numbering continues across calls. bStation:
// add a 1005 every 40 frames (for a recording that has only the rare 1006).
void AddRecording(Stream& s, const Bytes& rec, bool bStation, uint64_t& nFrame, uint32_t& uNoise) {
    const Bytes station =
        frames::Rtcm3(frames::StationPayload(1005, -4467102.3061, 2683039.5304, -3666949.9820));
    for (size_t at = 0; at < rec.size();) {
        size_t len = GoodFrame(rec.data() + at, rec.size() - at);
        if (len == 0) { // bytes outside frames pass as they are
            s.bytes.push_back(rec[at++]);
            continue;
        }
        ++nFrame;
        if (bStation && nFrame % 40 == 0) {
            frames::Append(s.bytes, station);
            ++s.nGood;
        }
        if (nFrame % 8 == 0) frames::Append(s.bytes, Gga(static_cast<int>(nFrame / 8)));
        if (nFrame % 150 == 0) {
            ++s.nDamaged;
            switch ((nFrame / 150) % 3) {
            case 0: { // one payload byte flipped: the CRC fails
                size_t first = s.bytes.size();
                s.bytes.insert(s.bytes.end(), rec.begin() + static_cast<long>(at),
                               rec.begin() + static_cast<long>(at + len));
                s.bytes[first + 3 + (len - 6) / 2] ^= 0x10;
                break;
            }
            case 1: // the frame's tail is lost
                s.bytes.insert(s.bytes.end(), rec.begin() + static_cast<long>(at),
                               rec.begin() + static_cast<long>(at + len / 2));
                break;
            default: // line noise, then the frame intact
                for (int i = 0; i < 24; ++i) {
                    uNoise = uNoise * 1103515245u + 12345u;
                    s.bytes.push_back(static_cast<uint8_t>(uNoise >> 16));
                }
                s.bytes.insert(s.bytes.end(), rec.begin() + static_cast<long>(at),
                               rec.begin() + static_cast<long>(at + len));
                ++s.nGood;
                --s.nDamaged;
                break;
            }
        } else {
            s.bytes.insert(s.bytes.end(), rec.begin() + static_cast<long>(at),
                           rec.begin() + static_cast<long>(at + len));
            ++s.nGood;
        }
        at += len;
    }
}

struct Result {
    double dSeconds;
    uint64_t nValid;
    uint64_t nErrors;
    int nFormat;
    double dLat, dLng;
};

Result RunAnalyser(const Bytes& stream, int nPasses) {
    StreamAnalyser an;
    auto start = Clock::now();
    for (int p = 0; p < nPasses; ++p)
        for (size_t at = 0; at < stream.size(); at += kBlock) {
            int n = static_cast<int>(std::min(kBlock, stream.size() - at));
            an.Feed(stream.data() + at, n);
            an.ClearBlockReady();
        }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {secs,           an.GetValidFrames(), an.GetErrorFrames(),
            an.GetFormat(), an.GetLatitude(),    an.GetLongitude()};
}

double RunMemcpy(const Bytes& stream, int nPasses) {
    static uint8_t ring[10][kBlock];
    int slot = 0;
    auto start = Clock::now();
    for (int p = 0; p < nPasses; ++p)
        for (size_t at = 0; at < stream.size(); at += kBlock) {
            size_t n = std::min(kBlock, stream.size() - at);
            std::memcpy(ring[slot], stream.data() + at, n);
            asm volatile("" : : "r"(ring[slot]) : "memory"); // the copy must happen
            slot = (slot + 1) % 10;
        }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int nPasses = argc > 1 ? std::atoi(argv[1]) : 20;
    int nRounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (nPasses <= 0) nPasses = 20;
    if (nRounds <= 0) nRounds = 5;

    const std::string dir = CORVANE_DATA_DIR;
    const Bytes msm7 = ReadFile(dir + "/str17_msm7_1006_500s.rtcm3");
    const Bytes mixed = ReadFile(dir + "/two_stations_legacy_msm_switch.rtcm3");
    Stream s;
    uint64_t nFrame = 0;
    uint32_t uNoise = 7;
    for (int i = 0; i < 6; ++i)
        AddRecording(s, msm7, true, nFrame, uNoise);
    AddRecording(s, mixed, false, nFrame, uNoise);
    const double mb = static_cast<double>(s.bytes.size()) * nPasses / 1e6;
    std::printf(
        "stream: %zu bytes, %llu good frames, %llu damaged, fed in %zu-byte blocks, %d passes per round\n",
        s.bytes.size(), static_cast<unsigned long long>(s.nGood), static_cast<unsigned long long>(s.nDamaged),
        kBlock, nPasses);

    std::vector<double> rates, bases, ratios;
    bool ok = true;
    for (int r = 0; r < nRounds; ++r) {
        // memcpy is two orders of magnitude faster: give it more passes so that its time is not noise.
        const int nCopyPasses = nPasses * 20;
        double base = mb * 20 / RunMemcpy(s.bytes, nCopyPasses);
        Result res = RunAnalyser(s.bytes, nPasses);
        double rate = mb / res.dSeconds;
        std::printf(
            "round %d: analyser %.1f MB/s, memcpy %.0f MB/s, ratio %.5f; valid %llu errors %llu format %s "
            "position %.6f %.6f\n",
            r + 1, rate, base, rate / base, static_cast<unsigned long long>(res.nValid),
            static_cast<unsigned long long>(res.nErrors), StreamAnalyser::FormatName(res.nFormat), res.dLat,
            res.dLng);
        // Every good frame put in must be counted; a damaged one may hide at most its successor.
        ok = ok && res.nValid <= s.nGood * static_cast<uint64_t>(nPasses) &&
             res.nValid + 2 * s.nDamaged * static_cast<uint64_t>(nPasses) >=
                 s.nGood * static_cast<uint64_t>(nPasses);
        rates.push_back(rate);
        bases.push_back(base);
        ratios.push_back(rate / base);
    }
    std::printf("median: analyser %.1f MB/s, memcpy %.0f MB/s, ratio analyser/memcpy %.5f\n", Median(rates),
                Median(bases), Median(ratios));
    if (!ok) std::fprintf(stderr, "bench_analyser: valid frame count outside the expected range\n");
    return ok ? 0 : 1;
}
