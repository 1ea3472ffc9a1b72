/*
 * Turns the positions of live sources, or the lines of a count file, into a marker table, keeps
 * the latest table under m_lock, and draws it as ordered lists of map page calls for a BD-09 page
 * and a WGS-84 page. CurrentBase and CountFile build a fresh table without the lock, then swap it
 * in and draw it. ShowCircle redraws the kept table with circles, and Markers returns a copy of
 * it.
 */
#include "CViewMap.h"

#include "DialogText.h"

#include "caster/base/CrtNumber.h"
#include "caster/geo/MapOffset.h"
#include "caster/ntrip/NtripSession.h"
#include "caster/stream/StreamAnalyser.h"

#include <cstdio>

namespace {

// Always twelve fixed decimals, whatever the magnitude of the value.
std::string Coordinate(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.12f", value);
    return text;
}

} // namespace

// An empty table still yields clearMarkPos, initialize and finishMarkPos, so the page is cleared.
// Markers follow the std::map key order, each as markSelectPoint optionally followed by
// markCircle.
std::vector<MapPageCall> CViewMap::Draw(const MarkerTable& table, bool circles, MapDatum datum) {
    std::vector<MapPageCall> calls{{"clearMarkPos", {}}, {"initialize", {}}};
    for (const auto& [key, m] : table) {
        // Only the Bd09 page gets converted coordinates; the stored table stays WGS-84.
        const GeoPoint p =
            datum == MapDatum::Bd09 ? WgsToBdMap(m.m_dLng, m.m_dLat) : GeoPoint{m.m_dLng, m.m_dLat};
        const std::string lng = Coordinate(p.lng), lat = Coordinate(p.lat);
        calls.push_back({"markSelectPoint", {lng, lat, m.m_strName}});
        if (circles) calls.push_back({"markCircle", {lng, lat, kMarkerCircleRadius}});
    }
    calls.push_back({"finishMarkPos", {}});
    return calls;
}

MapDrawing CViewMap::DrawBoth(const MarkerTable& table, bool circles) {
    return MapDrawing{Draw(table, circles, MapDatum::Bd09), Draw(table, circles, MapDatum::Wgs84)};
}

MarkerTable CViewMap::ParseCountFile(std::string_view text) {
    MarkerTable table;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // On the last line end equals size, so pos passes size and the loop stops.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string_view> fields;
        size_t f = 0;
        // Fields past the eleventh are never split off. A shorter line is padded with empty fields
        // by the resize below, so fields[8..10] always exist.
        while (fields.size() < 11) {
            size_t comma = line.find(',', f);
            fields.push_back(
                line.substr(f, comma == std::string_view::npos ? std::string_view::npos : comma - f));
            if (comma == std::string_view::npos) break;
            f = comma + 1;
        }
        fields.resize(11);
        const double lat = CrtToDouble(fields[9]);
        const double lng = CrtToDouble(fields[10]);
        const int64_t count = CrtToInt64(fields[8]);
        // A row is kept only with a nonzero count and a position that is not exactly 0,0; for
        // example, count 0 at 30.5,114.3 is dropped.
        if ((lat != 0 || lng != 0) && count != 0)
            table[std::string(fields[1])] =
                MarkerPosition{lat, lng, FirstCharacters(fields[0], MARKER_NAME_MAX)};
    }
    return table;
}

MapDrawing CViewMap::CurrentBase(CCasterServer& server) {
    MarkerTable table;
    server.ForEachSource([&](const std::string& mountKey, const _PER_SOCKET_CONTEXT& source,
                             const std::vector<_PER_SOCKET_CONTEXT*>&) {
        const StreamAnalyser* a = AnalyserOf(source);
        if (!a) return;
        const double lat = a->GetLatitude(), lng = a->GetLongitude(), height = a->GetHeight();
        // All three values at zero are taken as a position not yet decoded.
        if (lat == 0 && lng == 0 && height == 0) return;
        table[mountKey] = MarkerPosition{lat, lng, FirstCharacters(SessionOf(source)->m_strUserKey, MARKER_NAME_MAX)};
    });
    // The lock is taken only after ForEachSource returns, so it is never held together with the
    // engine's locks.
    std::lock_guard<std::mutex> g(m_lock);
    m_table = std::move(table);
    return DrawBoth(m_table, false);
}

MapDrawing CViewMap::ShowCircle() {
    std::lock_guard<std::mutex> g(m_lock);
    return DrawBoth(m_table, true);
}

MapDrawing CViewMap::CountFile(std::string_view text) {
    // Parsing runs before the lock, so a large file does not block the other buttons.
    MarkerTable table = ParseCountFile(text);
    std::lock_guard<std::mutex> g(m_lock);
    m_table = std::move(table);
    return DrawBoth(m_table, false);
}

MarkerTable CViewMap::Markers() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_table;
}
