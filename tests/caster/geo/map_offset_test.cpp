// The offset area (box and region) and the two conversion steps, against reference points.
#include "caster/geo/MapOffset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MapOffsetRegion, VertexTableHasTheRegionsVertexCount) {
    EXPECT_EQ(OffsetRegionVertices().size(), kOffsetRegionVertices);
    EXPECT_EQ(OffsetRegionVertices().front().x, 12432);
    EXPECT_EQ(OffsetRegionVertices().back().y, 3959);
}

TEST(MapOffsetRegion, BuildRegionIsIdempotentAndPublishesOneRegion) {
    ASSERT_TRUE(BuildRegion());
    const CGridPolygon* first = OffsetRegion();
    ASSERT_TRUE(BuildRegion());
    EXPECT_EQ(OffsetRegion(), first);
    EXPECT_EQ(first->Size(), kOffsetRegionVertices);
}

struct GridCase {
    int32_t x, y;
    bool inside;
};

TEST(MapOffsetRegion, RegionContainsGridPoints) {
    ASSERT_TRUE(BuildRegion());
    const GridCase cases[] = {
        {11640, 3990, true},  // Beijing
        {12147, 3123, true},  // Shanghai
        {8761, 4382, true},   // Urumqi, far west
        {13970, 3570, false}, // Tokyo
        {12698, 3757, false}, // Seoul: inside the box, east of the region
        {13000, 1000, false}, // open sea inside the box
    };
    for (const auto& c : cases)
        EXPECT_EQ(OffsetRegion()->Contains(c.x, c.y), c.inside) << c.x << "," << c.y;
}

// A square and a square with a square hole (even-odd) show the edge rule and the fill rule.
TEST(MapOffsetRegion, EvenOddRuleAndHalfOpenEdges) {
    static const GridVertex square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const CGridPolygon poly(square);
    const GridCase cases[] = {
        {5, 5, true},   {0, 5, true},   {5, 0, true}, {10, 5, false},  {5, 10, false},
        {-1, 5, false}, {11, 5, false}, {0, 0, true}, {10, 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(poly.Contains(c.x, c.y), c.inside) << c.x << "," << c.y;

    // One outline that runs around the outer square, then around an inner one: the inner part
    // is crossed twice and so lies outside under the even-odd rule.
    static const GridVertex holed[] = {{0, 0},   {30, 0},  {30, 30}, {0, 30},  {0, 0},
                                       {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}};
    const CGridPolygon withHole(holed);
    EXPECT_TRUE(withHole.Contains(5, 15));
    EXPECT_FALSE(withHole.Contains(15, 15));
    EXPECT_TRUE(withHole.Contains(25, 25));
}

struct AreaCase {
    double lng, lat;
    bool withRegion;    // expected with the built region
    bool withoutRegion; // expected with no region (box only)
};

TEST(MapOffsetArea, BoxAndRegion) {
    ASSERT_TRUE(BuildRegion());
    const AreaCase cases[] = {
        {116.40, 39.90, true, true},      {139.70, 35.70, false, false}, // outside the box
        {126.98, 37.57, false, true},                                    // inside the box, outside the region
        {72.004, 0.34, false, true},                                     // box corners are inclusive
        {137.8347, 55.8271, false, true}, {72.0039, 30.0, false, false}, {100.0, 55.8272, false, false},
        {kNaN, 39.9, false, false},       {116.4, kNaN, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InOffsetArea(c.lng, c.lat), c.withRegion) << c.lng << "," << c.lat;
        EXPECT_EQ(InOffsetArea(c.lng, c.lat, nullptr), c.withoutRegion) << c.lng << "," << c.lat;
    }
}

struct ConversionCase {
    double lng, lat, gcjLng, gcjLat, bdLng, bdLat;
};

// Expected values from an independent transcription of the formulas (double precision).
TEST(MapOffsetConversion, ReferencePoints) {
    const ConversionCase cases[] = {
        {116.4000, 39.9000, 116.406242784911, 39.901403529849, 116.412628029282, 39.907733781649},
        {121.4737, 31.2304, 121.478223059277, 31.228457737577, 121.484781468503, 31.234310593690},
        {113.2644, 23.1291, 113.269729592103, 23.126423339923, 113.276150751571, 23.132711257239},
        {87.6168, 43.8256, 87.619649949469, 43.826805393111, 87.626099770816, 43.832949794793},
    };
    ASSERT_TRUE(BuildRegion());
    for (const auto& c : cases) {
        const GeoPoint gcj = WgsToGcj(c.lng, c.lat);
        EXPECT_NEAR(gcj.lng, c.gcjLng, 1e-9);
        EXPECT_NEAR(gcj.lat, c.gcjLat, 1e-9);
        const GeoPoint bd = GcjToBd(gcj.lng, gcj.lat);
        EXPECT_NEAR(bd.lng, c.bdLng, 1e-9);
        EXPECT_NEAR(bd.lat, c.bdLat, 1e-9);
        const GeoPoint map = WgsToGcjMap(c.lng, c.lat);
        EXPECT_EQ(map.lng, gcj.lng);
        EXPECT_EQ(map.lat, gcj.lat);
        const GeoPoint bdMap = WgsToBdMap(c.lng, c.lat);
        EXPECT_EQ(bdMap.lng, bd.lng);
        EXPECT_EQ(bdMap.lat, bd.lat);
    }
}

TEST(MapOffsetConversion, PositionsOutsideTheAreaAreUnchanged) {
    ASSERT_TRUE(BuildRegion());
    for (const auto& [lng, lat] : {std::pair{139.70, 35.70}, {126.98, 37.57}, {0.0, 0.0}}) {
        const GeoPoint gcj = WgsToGcjMap(lng, lat);
        const GeoPoint bd = WgsToBdMap(lng, lat);
        EXPECT_EQ(gcj.lng, lng);
        EXPECT_EQ(gcj.lat, lat);
        EXPECT_EQ(bd.lng, lng);
        EXPECT_EQ(bd.lat, lat);
    }
}

} // namespace
