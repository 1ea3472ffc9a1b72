// The base map view ("Base Map"): a marker table filled from the sources connected now
// ("Current Base") or from a count file ("Count File"), and the calls it makes into the map
// page to draw it ("clearMarkPos", "initialize", "markSelectPoint", "markCircle",
// "finishMarkPos").
//
// The view does not run the page: each button gives the lists of page calls, which the console
// hands to the map page in order. Positions are drawn in the datum of the page's map: BD-09
// (converted with WgsToBdMap) for the operator's own page on a BD-09 map service, WGS-84
// unchanged for the console's built-in page, whose tiles and grid are WGS-84.
//
// Threads: operator threads (the console's request threads). m_lock guards the marker table and
// is never held while engine locks are taken: "Current Base" copies the positions first.
#ifndef CORVANE_CASTER_GUI_CVIEWMAP_H
#define CORVANE_CASTER_GUI_CVIEWMAP_H

#include "caster/engine/CCasterServer.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct MarkerPosition {
    double m_dLat = 0;     // degrees north, WGS-84
    double m_dLng = 0;     // degrees east, WGS-84
    std::string m_strName; // at most MARKER_NAME_MAX characters
};

// One call of a map page function with its arguments as text.
struct MapPageCall {
    std::string m_strFunction;
    std::vector<std::string> m_arrArgs;
    bool operator==(const MapPageCall&) const = default;
};

inline constexpr size_t MARKER_NAME_MAX = 31;
inline constexpr const char* kMarkerCircleRadius = "15000";
inline constexpr const char* kMsgCountFileOpen = "Can not open the count file.";

using MarkerTable = std::map<std::string, MarkerPosition>;

// The datum a map page draws positions in.
enum class MapDatum { Bd09, Wgs84 };

// One drawing of the marker table for both kinds of page.
struct MapDrawing {
    std::vector<MapPageCall> m_arrBd09;
    std::vector<MapPageCall> m_arrWgs84;
};

class CViewMap {
public:
    // "Current Base": the table from every source whose station position is known.
    MapDrawing CurrentBase(CCasterServer& server);
    // "Show Circle": the current table again, with a circle around each marker.
    MapDrawing ShowCircle();
    // "Count File" with the text of the chosen file.
    MapDrawing CountFile(std::string_view text);

    MarkerTable Markers() const;

    // The calls that draw a table, in key order, with positions in the page's datum.
    static std::vector<MapPageCall> Draw(const MarkerTable& table, bool circles, MapDatum datum);
    static MapDrawing DrawBoth(const MarkerTable& table, bool circles);
    // The markers of a count file: lines "name,key,...,count(8),lat(9),lng(10),..."; "#" lines
    // and empty lines skipped; a later line with the same key replaces the earlier one.
    static MarkerTable ParseCountFile(std::string_view text);

private:
    mutable std::mutex m_lock;
    MarkerTable m_table; // m_lock
};

#endif
