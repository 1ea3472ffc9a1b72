// The offset region and the two conversion steps. The region replaces a graphics-library
// polygon region with a plain even-odd crossing test on the integer grid; the vertex table is
// static data, so "building" the region only publishes a polygon object over it.
#include "MapOffset.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace {

// The vertices are in grid units of 0.01 degree, in polygon order. Contains closes the polygon by
// joining the last vertex back to the first.
constexpr GridVertex kRegion[kOffsetRegionVertices] = {
    {12432, 3984}, {12463, 4023}, {12498, 4042}, {12505, 4045}, {12502, 4052}, {12533, 4063}, {12545, 4061},
    {12604, 4090}, {12688, 4173}, {12736, 4143}, {12814, 4134}, {12832, 4156}, {12811, 4196}, {12899, 4199},
    {12941, 4237}, {12984, 4241}, {13008, 4290}, {13065, 4236}, {13050, 4263}, {13114, 4286}, {13131, 4336},
    {13138, 4396}, {13120, 4479}, {13193, 4519}, {13302, 4491}, {13438, 4718}, {13484, 4767}, {13473, 4806},
    {13525, 4843}, {13307, 4811}, {13245, 4776}, {13122, 4770}, {13085, 4807}, {13090, 4882}, {12809, 4963},
    {12583, 5306}, {12342, 5360}, {12066, 5324}, {11990, 5258}, {12069, 5249}, {12073, 5205}, {11902, 5029},
    {11926, 5014}, {11795, 4956}, {11688, 4985}, {11547, 4807}, {11598, 4760}, {11679, 4776}, {11734, 4752},
    {11790, 4790}, {11850, 4789}, {11854, 4786}, {11988, 4684}, {11979, 4659}, {11900, 4671}, {11779, 4652},
    {11740, 4631}, {11679, 4632}, {11628, 4579}, {11470, 4538}, {11367, 4475}, {11216, 4504}, {11144, 4429},
    {11195, 4376}, {11008, 4256}, {10754, 4239}, {10511, 4160}, {10040, 4259}, {9656, 4277},  {9118, 4520},
    {8999, 4789},  {8796, 4911},  {8684, 4905},  {8572, 4820},  {8530, 4705},  {8316, 4723},  {8228, 4552},
    {8265, 4517},  {8176, 4534},  {7991, 4489},  {8070, 4320},  {8000, 4207},  {7709, 4105},  {7615, 4036},
    {7575, 4059},  {7492, 4048},  {7380, 3960},  {7363, 3929},  {7391, 3845},  {7461, 3850},  {7499, 3731},
    {7792, 3532},  {7827, 3459},  {7910, 3429},  {7877, 3398},  {7923, 3247},  {7888, 3259},  {7842, 3242},
    {7884, 3118},  {8118, 2999},  {8171, 3034},  {8609, 2793},  {8876, 2795},  {8899, 2719},  {8984, 2809},
    {9153, 2777},  {9210, 2676},  {9389, 2685},  {9591, 2811},  {9722, 2769},  {9760, 2837},  {9836, 2742},
    {9873, 2665},  {9764, 2470},  {9762, 2384},  {9865, 2394},  {9897, 2304},  {9944, 2289},  {9921, 2196},
    {9998, 2193},  {10016, 2136}, {10108, 2158}, {10173, 2105}, {10196, 2131}, {10180, 2219}, {10253, 2253},
    {10395, 2244}, {10546, 2313}, {10781, 2143}, {10840, 2058}, {10824, 1779}, {11010, 1455}, {10982, 1016},
    {10815, 607},  {10960, 341},  {11313, 371},  {11536, 673},  {11740, 950},  {11931, 1457}, {12016, 1912},
    {12205, 2169}, {12281, 2468}, {12423, 2845}, {12485, 3272}, {12423, 3656}, {12448, 3959},
};

// The box is tested before the polygon. It rejects far positions cheaply and keeps the scaled
// coordinates small enough for int32.
constexpr double kBoxMinLng = 72.004;
constexpr double kBoxMaxLng = 137.8347;
constexpr double kBoxMinLat = 0.34;
constexpr double kBoxMaxLat = 55.8271;

constexpr double kPi = std::numbers::pi;
constexpr double kAxis = 6378245.0;              // semi-major axis of the offset's ellipsoid
constexpr double kEcc2 = 0.00669342162296594323; // its first eccentricity squared

// The pointer stays null until BuildRegion publishes the region, and it never changes afterwards.
std::once_flag g_buildOnce;
std::atomic<const CGridPolygon*> g_pRegion{nullptr};

// Takes longitude and latitude relative to 105 E and 35 N, as WgsToGcj passes them. WgsToGcj
// converts the result to degrees.
double OffsetLat(double x, double y) {
    double d = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
    d += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    d += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
    d += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y / 30.0 * kPi)) * 2.0 / 3.0;
    return d;
}

double OffsetLng(double x, double y) {
    double d = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
    d += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    d += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
    d += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
    return d;
}

} // namespace

// Example, the square (0,0) (10,0) (10,10) (0,10) and the point (5,5). Only the edges to and from
// (10,0) and (0,10) span y=5. The right edge gives lhs 50 > rhs 0 with yj below yi, so inside
// flips. The left edge gives 50 < 0 false. One crossing, inside. With no vertices the loop never
// runs.
bool CGridPolygon::Contains(int32_t x, int32_t y) const {
    bool inside = false;
    const std::size_t n = m_arrVertices.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const int64_t xi = m_arrVertices[i].x, yi = m_arrVertices[i].y;
        const int64_t xj = m_arrVertices[j].x, yj = m_arrVertices[j].y;
        if ((yi > y) == (yj > y)) continue; // the edge does not span this row (half-open in y)
        // The ray crosses the edge when x lies left of the edge's x at row y:
        // x - xi < (y - yi) * (xj - xi) / (yj - yi), multiplied out to stay exact.
        const int64_t lhs = (x - xi) * (yj - yi);
        const int64_t rhs = (y - yi) * (xj - xi);
        // When the edge runs downward, yj - yi is negative and multiplying by it reverses the
        // inequality, hence the two comparisons.
        if (yj > yi ? lhs < rhs : lhs > rhs) inside = !inside;
    }
    return inside;
}

std::span<const GridVertex> OffsetRegionVertices() {
    return kRegion;
}

// call_once lets concurrent callers build only once. The function-local static lives for the whole
// program, so the published pointer never dangles.
bool BuildRegion() {
    std::call_once(g_buildOnce, [] {
        static const CGridPolygon region(kRegion);
        g_pRegion.store(&region, std::memory_order_release);
    });
    return g_pRegion.load(std::memory_order_acquire) != nullptr;
}

const CGridPolygon* OffsetRegion() {
    return g_pRegion.load(std::memory_order_acquire);
}

// Inside the box both values are positive, so truncation equals floor. For example, 116.397 scales
// to about 11639.7 and becomes 11639.
bool InOffsetArea(double lng, double lat, const CGridPolygon* region) {
    // Comparisons with NaN are false, so a NaN position is outside.
    if (!(lng >= kBoxMinLng && lng <= kBoxMaxLng && lat >= kBoxMinLat && lat <= kBoxMaxLat)) return false;
    // A null region tests the box alone, which is the case before BuildRegion.
    if (region == nullptr) return true;
    // Inside the box both scaled values fit an int32 easily; truncation towards zero.
    return region->Contains(static_cast<int32_t>(lng * 100.0), static_cast<int32_t>(lat * 100.0));
}

bool InOffsetArea(double lng, double lat) {
    return InOffsetArea(lng, lat, OffsetRegion());
}

// The offsets are computed from the distance to 105 E, 35 N. They become degrees by dividing by
// a(1−e²)/m^1.5, the meridian radius, for latitude. For longitude they are divided by the
// prime-vertical radius a/√m times cos φ. Both are then scaled by 180/π.
GeoPoint WgsToGcj(double lng, double lat) {
    const double dLat = OffsetLat(lng - 105.0, lat - 35.0);
    const double dLng = OffsetLng(lng - 105.0, lat - 35.0);
    const double phi = lat / 180.0 * kPi;
    const double s = std::sin(phi);
    const double m = 1.0 - kEcc2 * s * s;
    const double sqrtM = std::sqrt(m);
    GeoPoint out;
    out.lat = lat + dLat * 180.0 / (kAxis * (1.0 - kEcc2) / (m * sqrtM) * kPi);
    out.lng = lng + dLng * 180.0 / (kAxis / sqrtM * std::cos(phi) * kPi);
    return out;
}

// Works in polar form on the degree values: the radius and the angle are each nudged, then fixed
// shifts are added to both coordinates.
GeoPoint GcjToBd(double lng, double lat) {
    constexpr double k = kPi * 3000.0 / 180.0;
    const double z = std::sqrt(lng * lng + lat * lat) + 0.00002 * std::sin(lat * k);
    const double theta = std::atan2(lat, lng) + 0.000003 * std::cos(lng * k);
    return GeoPoint{z * std::cos(theta) + 0.0065, z * std::sin(theta) + 0.006};
}

GeoPoint WgsToGcjMap(double lng, double lat) {
    if (!InOffsetArea(lng, lat)) return GeoPoint{lng, lat};
    return WgsToGcj(lng, lat);
}

GeoPoint WgsToBdMap(double lng, double lat) {
    if (!InOffsetArea(lng, lat)) return GeoPoint{lng, lat};
    const GeoPoint gcj = WgsToGcj(lng, lat);
    return GcjToBd(gcj.lng, gcj.lat);
}
