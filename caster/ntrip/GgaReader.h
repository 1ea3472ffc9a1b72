// Positions that rovers report in NMEA GGA sentences, read from untrusted bytes: the sentence
// parser, the per-rover line reader with a bounded buffer, and the great-circle distance the
// nearest-base choice works with.
//
// Pure code without locks; a CGgaLineReader belongs to the one thread that handles its rover's
// receives.
#ifndef CORVANE_CASTER_NTRIP_GGAREADER_H
#define CORVANE_CASTER_NTRIP_GGAREADER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A rover's position: degrees north and east (WGS-84).
struct GgaFix {
    double m_dLat = 0.0;
    double m_dLon = 0.0;
};

// The position of one GGA sentence ("$xxGGA,time,ddmm.mm,N|S,dddmm.mm,E|W,quality,...*hh", the
// line end already removed). Nothing for any other sentence, a missing or wrong checksum, empty
// or malformed fields, values out of range, or a fix quality of 0 (no position).
std::optional<GgaFix> ParseGga(std::string_view line);

// Distance in kilometres between two positions along the earth's surface (a sphere of the
// mean radius).
double GreatCircleKm(double lat1, double lon1, double lat2, double lon2);

// Splits a rover's bytes into lines and reads each GGA among them. A line longer than
// MAX_LINE bytes is dropped whole (up to its line end) without being kept, so a rover never
// makes the reader hold more than MAX_LINE bytes.
class CGgaLineReader {
public:
    static constexpr size_t MAX_LINE = 128; // an NMEA sentence has at most 82 characters

    // The position of the last good GGA among the lines that the bytes complete.
    std::optional<GgaFix> Feed(std::string_view bytes);

private:
    std::string m_strLine;
    bool m_bOverlong = false; // the current line has passed MAX_LINE: skip to its end
};

#endif
