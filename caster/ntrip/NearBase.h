// The nearest-base mountpoint: a rover asks for one name (caster.ini [NEAR] MOUNT=), reports
// its position in GGA sentences and receives the stream of the nearest base it may receive.
// This file holds the pure part: the settings, the choice among candidate bases with its
// hysteresis, a base's position from its source-table entry, and a rover's state.
#ifndef CORVANE_CASTER_NTRIP_NEARBASE_H
#define CORVANE_CASTER_NTRIP_NEARBASE_H

#include "GgaReader.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct NearSettings {
    std::string m_strMount = "NEAR"; // empty: no nearest-base mountpoint
    double m_dMaxKm = 50.0;          // bases farther than this are never chosen
    double m_dSwitchKm = 5.0;        // a rover moves only to a base nearer by more than this
    // Answer the stream's reply at once instead of after the first usable GGA, for rovers that
    // send their position only once they have it; such a rover is then closed (no source
    // table) when no base is in reach or no position comes.
    bool m_bEarlyReply = false;
};

// A base a rover may receive whose position is known.
struct NearCandidate {
    std::string m_strKey; // its mountpoint key
    double m_dLat = 0.0;
    double m_dLon = 0.0;
    bool m_bOnDemand = false; // an edge's origin mountpoint whose relay does not stream yet
};

struct NearChoice {
    std::string m_strKey;     // the base to receive; empty: none within the maximum distance
    double m_dKm = 0.0;       // its distance
    double m_dCurrentKm = -1; // the distance of the current base; -1 when it is not a candidate
};

// caster.ini's [NEAR] section in homeDir: MOUNT= (empty turns the mountpoint off; a name with
// blanks, control bytes or "@" gives the default), MAXKM= (above 0) and SWITCHKM= (0 or more);
// EARLYOK= (nonzero: m_bEarlyReply); a missing or unusable value gives its default.
NearSettings LoadNearSettings(const std::string& homeDir);

// The nearest candidate within maxKm of at, unless current is a candidate and that one is not
// nearer by more than switchKm (then current). current may be empty (no base yet) or no longer
// among the candidates (offline).
NearChoice ChooseNearBase(const std::vector<NearCandidate>& candidates, const GgaFix& at,
                          const std::string& current, double maxKm, double switchKm);

// Latitude and longitude (fields 10 and 11) of a source-table STR text, with or without its
// leading "STR;"; nothing when they are missing, not numbers, out of range, or both 0 (the
// default of entries that know no position).
std::optional<GgaFix> StrPosition(std::string_view str);

// A nearest-base rover's state in its session. The reader and the tick are its receiving
// worker's; the current base is also read by removal hooks (m_lock).
struct NearRover {
    CGgaLineReader m_reader;
    uint64_t m_tLastChoice = 0; // tick of the last choice: at most one a second
    uint64_t m_tWaitEnd = 0;    // tick at which a rover still without a base is answered
    bool m_bAttached = false;   // has been given a base
    bool m_bReplied = false;    // the stream's reply went out before the first base (early)
    std::mutex m_lock;
    std::string m_strBase; // m_lock: the base it was last sent to; empty before the first
    GgaFix m_basePos;      // m_lock: its position when it was chosen
};

#endif
