/*
 * Reads rover positions out of NMEA GGA text. CGgaLineReader::Feed cuts incoming bytes into lines
 * and keeps a partial line between calls, ParseGga checks a line's checksum and fields and gives
 * signed degrees, and GreatCircleKm measures between two positions.
 */
#include "GgaReader.h"

#include <algorithm>
#include <cmath>

namespace {

// Value of a hexadecimal digit in either case; -1 for any other byte, which ParseGga treats as a
// bad checksum.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The next comma-separated field of text from pos on (pos moves past its comma).
std::string_view NextField(std::string_view text, size_t& pos) {
    // After the last field pos is size + 1, so further calls return empty views: for "a,b" the
    // calls give "a", "b", then "".
    if (pos > text.size()) return {};
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view f = text.substr(pos, comma - pos);
    pos = comma + 1;
    return f;
}

// "ddmm.mmmm" (degDigits digits of degrees, then minutes below 60, a fraction optional) in
// degrees; nothing when the field is not of that form.
std::optional<double> DegreesMinutes(std::string_view f, size_t degDigits) {
    if (f.size() < degDigits + 2 || f.size() > 20) return std::nullopt;
    double deg = 0, min = 0, scale = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '.') {
            // The point may only follow the two minute digits, e.g. at index 4 in "4807.038" for
            // latitude, and only once.
            if (i != degDigits + 2 || scale != 0) return std::nullopt;
            scale = 0.1;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (i < degDigits)
            deg = deg * 10 + d;
        else if (scale == 0)
            min = min * 10 + d;
        else {
            min += d * scale;
            scale /= 10;
        }
    }
    // Example: "4807.038" with degDigits 2 gives 48 + 7.038 / 60 = 48.1173 degrees.
    if (min >= 60.0) return std::nullopt;
    return deg + min / 60.0;
}

} // namespace

std::optional<GgaFix> ParseGga(std::string_view line) {
    // "$" + talker (two letters) + "GGA,"; the checksum covers everything between "$" and "*".
    if (line.size() < 7 || line[0] != '$' || line.substr(3, 4) != "GGA,") return std::nullopt;
    const size_t star = line.rfind('*');
    if (star == std::string_view::npos || star + 3 != line.size()) return std::nullopt;
    const int hi = HexDigit(line[star + 1]), lo = HexDigit(line[star + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned sum = 0;
    // XOR of every byte after "$" up to the last '*', compared with the two hex digits read high
    // digit first.
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(line[i]);
    if (sum != unsigned(hi * 16 + lo)) return std::nullopt;

    const std::string_view body = line.substr(7, star - 7);
    size_t pos = 0;
    NextField(body, pos); // time
    const std::string_view latText = NextField(body, pos);
    const std::string_view ns = NextField(body, pos);
    const std::string_view lonText = NextField(body, pos);
    const std::string_view ew = NextField(body, pos);
    const std::string_view quality = NextField(body, pos);
    if ((ns != "N" && ns != "S") || (ew != "E" && ew != "W")) return std::nullopt;
    // Quality must be one digit from 1 to 9, so 0 (no fix) or an empty field rejects the sentence.
    if (quality.size() != 1 || quality[0] < '1' || quality[0] > '9') return std::nullopt;
    const std::optional<double> lat = DegreesMinutes(latText, 2);
    const std::optional<double> lon = DegreesMinutes(lonText, 3);
    // The fields carry no sign, so only upper bounds need checking; the hemisphere letters give
    // the sign below.
    if (!lat || !lon || *lat > 90.0 || *lon > 180.0) return std::nullopt;
    GgaFix fix;
    fix.m_dLat = ns == "S" ? -*lat : *lat;
    fix.m_dLon = ew == "W" ? -*lon : *lon;
    return fix;
}

double GreatCircleKm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = M_PI / 180.0;
    constexpr double kEarthKm = 6371.0088;
    const double dLat = (lat2 - lat1) * kRad, dLon = (lon2 - lon1) * kRad;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Haversine; min clamps a rounding excess above 1 that asin would not accept. One degree of
    // latitude comes to about 111.2 km.
    return 2 * kEarthKm * std::asin(std::sqrt(std::min(1.0, a)));
}

std::optional<GgaFix> CGgaLineReader::Feed(std::string_view bytes) {
    std::optional<GgaFix> last;
    for (char c : bytes) {
        if (c == '\n' || c == '\r') {
            // CR and LF both end a line, so the empty line between them in CRLF is skipped.
            if (!m_bOverlong && !m_strLine.empty())
                if (auto fix = ParseGga(m_strLine)) last = fix;
            m_strLine.clear();
            m_bOverlong = false;
            continue;
        }
        if (m_bOverlong) continue;
        // A line is dropped only when a byte arrives after MAX_LINE are held, so a line of exactly
        // 128 bytes is still parsed.
        if (m_strLine.size() >= MAX_LINE) {
            m_strLine.clear();
            m_bOverlong = true;
            continue;
        }
        m_strLine.push_back(c);
    }
    return last;
}
