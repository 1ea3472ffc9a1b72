// Offsets of positions for map services of mainland China: whether a WGS-84 position lies in
// the area where the offset applies (a longitude/latitude box and a polygon region), the
// WGS-84 to GCJ-02 step and the GCJ-02 to BD-09 step.
//
// Threads. BuildRegion is called once by the program's start-up, before any other thread uses
// the region; calling it again (from any thread) is harmless. After it, every function here is
// safe on any thread: the region is immutable and published with release/acquire ordering.
// Before BuildRegion (or when it could not build the region) the area test accepts every point
// inside the box.
#ifndef CORVANE_CASTER_GEO_MAPOFFSET_H
#define CORVANE_CASTER_GEO_MAPOFFSET_H

#include <cstddef>
#include <cstdint>
#include <span>

struct GeoPoint {
    double lng = 0; // degrees east
    double lat = 0; // degrees north
};

// One vertex of the region, in integer units of 0.01 degree (x = longitude, y = latitude).
struct GridVertex {
    int32_t x = 0;
    int32_t y = 0;
};

// A closed polygon on the integer grid with the even-odd (alternate) fill rule.
class CGridPolygon {
public:
    explicit CGridPolygon(std::span<const GridVertex> vertices) : m_arrVertices(vertices) {}

    // Whether the grid point (x, y) is inside: a ray towards +x crosses the edges an odd number
    // of times. Exact integer arithmetic; each edge counts as half-open in y, so a ray through a
    // vertex is counted once. Points on an edge count as inside for left and bottom edges and as
    // outside for right and top ones.
    bool Contains(int32_t x, int32_t y) const;

    std::size_t Size() const { return m_arrVertices.size(); }

private:
    std::span<const GridVertex> m_arrVertices; // static storage, never changes
};

// Number of vertices of the offset region.
inline constexpr std::size_t kOffsetRegionVertices = 146;

// The vertex table of the offset region, in order.
std::span<const GridVertex> OffsetRegionVertices();

// Builds the offset region once (start-up). Returns whether the region exists afterwards.
bool BuildRegion();

// The region built by BuildRegion, or null before it.
const CGridPolygon* OffsetRegion();

// Box 72.004..137.8347 E, 0.34..55.8271 N (inclusive) and, when region is not null, the region
// contains (trunc(100 * lng), trunc(100 * lat)). Not a number or a value that does not fit the
// grid is outside.
bool InOffsetArea(double lng, double lat, const CGridPolygon* region);
// The same with the region of BuildRegion.
bool InOffsetArea(double lng, double lat);

// The WGS-84 to GCJ-02 step; callers apply it only inside the offset area.
GeoPoint WgsToGcj(double lng, double lat);
// The GCJ-02 to BD-09 step.
GeoPoint GcjToBd(double lng, double lat);

// What a GCJ-02 map shows for a WGS-84 position: WgsToGcj inside the offset area, the position
// unchanged outside it.
GeoPoint WgsToGcjMap(double lng, double lat);
// What a BD-09 map shows: both steps inside the offset area, unchanged outside it.
GeoPoint WgsToBdMap(double lng, double lat);

#endif
