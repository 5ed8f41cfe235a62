// XYZ request decisions, error details and the Redis key texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/cache_keys.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {
namespace {

// The two limits go through the same functions as ordinary coordinates, so arithmetic on a zoom or
// index before its range check could overflow here.
constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();

struct CoordCase {
    std::int64_t z, x, y;
    bool valid;
};

// Zooms 1 to 20 are served, and at zoom z both x and y run from 0 to 2^z - 1. At zoom 15 that
// makes 2^15 = 32768 columns, so x = 32767 passes and x = 32768 fails; at zoom 20 the last index
// is 1048575.
TEST(ValidateTileCoords, PyramidOfZoomsOneToTwenty) {
    const CoordCase cases[] = {
        {0, 0, 0, false},  // zoom 0 is outside the served range
        {1, 0, 0, true},
        {1, 1, 1, true},
        {1, 2, 0, false},
        {1, 0, 2, false},
        {2, 3, 3, true},
        {2, 4, 0, false},
        {15, 32767, 0, true},
        {15, 32768, 0, false},
        {20, 1048575, 1048575, true},
        {20, 1048576, 0, false},
        {20, 0, 1048576, false},
        {21, 0, 0, false},
        {63, 0, 0, false},  // would overflow a shift if the zoom were not checked first
        {64, 0, 0, false},
        {HIGHEST, 0, 0, false},
        {-1, 0, 0, false},
        {LOWEST, 0, 0, false},
        {5, -1, 0, false},
        {5, 0, -1, false},
        {5, LOWEST, LOWEST, false},
        {5, HIGHEST, 0, false},
    };
    // The rows share one assertion, so the streamed z/x/y tells which of them failed.
    for (const CoordCase& c : cases)
        EXPECT_EQ(validate_tile_coords(c.z, c.x, c.y), c.valid) << c.z << "/" << c.x << "/" << c.y;
}

// Bands include their top zoom: 6 still gets 10 seconds and 7 gets 12. Nothing is refused here, so
// LOWEST falls into the first band and HIGHEST into the last. The expected numbers are the
// defaults, so a test that changes the time-outs in the same process must put them back.
TEST(XyzQueryTimeout, GrowsWithZoom) {
    const std::pair<std::int64_t, double> cases[] = {
        {LOWEST, 10.0}, {1, 10.0},  {6, 10.0},  {7, 12.0},  {10, 12.0}, {11, 15.0},
        {14, 15.0},     {15, 20.0}, {16, 20.0}, {17, 30.0}, {20, 30.0}, {HIGHEST, 30.0},
    };
    for (const auto& [z, seconds] : cases) EXPECT_EQ(xyz_query_timeout(z), seconds) << z;
}

TEST(XyzErrorDetails, Texts) {
    EXPECT_EQ(layer_not_found_detail("roads"), "Layer 'roads' not found");
    EXPECT_EQ(invalid_tile_coords_detail(0, 5, 7), "Invalid tile coordinates: z=0, x=5, y=7");
    EXPECT_EQ(invalid_tile_coords_detail(21, -1, 3), "Invalid tile coordinates: z=21, x=-1, y=3");
    // Coordinates can also be given as text. This x is 10^20, too large for a 64-bit integer, so
    // the message can repeat it only from the text.
    EXPECT_EQ(invalid_tile_coords_detail("3", "100000000000000000000", "0"),
              "Invalid tile coordinates: z=3, x=100000000000000000000, y=0");
    EXPECT_EQ(tile_timeout_detail(9), "Tile generation timeout at zoom 9");
    EXPECT_EQ(XYZ_RATE_LIMIT_DETAIL, "Too many map requests. Please slow down panning.");
    EXPECT_EQ(cache_control_value(7200), "public, max-age=7200");
    // The list of layers arrives already formatted and goes into the sentence unchanged.
    EXPECT_EQ(invalidation_layer_not_found_detail("roads", "['plots', 'beacons', 'cadzones', 'districts', 'lgas']"),
              "Layer 'roads' not found. Valid layers: ['plots', 'beacons', 'cadzones', 'districts', 'lgas']");
}

TEST(CacheKeys, NamespacedLayout) {
    // The namespace goes in front of a key that starts with the layer name; the layer's
    // invalidation pattern relies on that order.
    EXPECT_EQ(namespaced_key(CACHE_NAMESPACE, tile_cache_key("plots", 12, 2048, 1361)), "mvt_v8:plots:12:2048:1361");
    // Colons in the caller's key pass through; an empty key leaves "ns:".
    EXPECT_EQ(namespaced_key(CACHE_NAMESPACE, "bbox:lgas:1:2"), "mvt_v8:bbox:lgas:1:2");
    EXPECT_EQ(namespaced_key(CACHE_NAMESPACE, ""), "mvt_v8:");
    EXPECT_EQ(namespaced_key(DEFAULT_CACHE_NAMESPACE, "k"), "mvt:k");
    EXPECT_EQ(namespaced_key(CACHE_NAMESPACE, HEALTH_CHECK_KEY), "mvt_v8:health_check");
    EXPECT_EQ(centroid_cache_key("beacons"), "centroid:beacons");
}

TEST(CacheKeys, InvalidationPatterns) {
    // The colon before the star ends the layer name, so a layer called "plots2" would not be
    // caught.
    EXPECT_EQ(layer_invalidation_pattern(CACHE_NAMESPACE, "plots"), "mvt_v8:plots:*");
    EXPECT_EQ(all_invalidation_pattern(CACHE_NAMESPACE), "mvt_v8:*");
    // A custom pattern gets the namespace too, which keeps it to this cache's keys; this one
    // reaches zoom 18 of plots.
    EXPECT_EQ(custom_invalidation_pattern(CACHE_NAMESPACE, "plots:18:*"), "mvt_v8:plots:18:*");
}

// These keys do not start with "mvt_v8:", so the pattern that clears the whole namespace does not
// match them and the request counts survive a cache flush.
TEST(CacheKeys, RateLimitCountersOutsideTheNamespace) {
    EXPECT_EQ(xyz_rate_key("10.0.0.7"), "rate_limit:gis:10.0.0.7");
    EXPECT_EQ(xyz_rate_key(UNKNOWN_CLIENT), "rate_limit:gis:unknown");
    // An IPv6 address keeps its colons, hence three in a row after "bbox".
    EXPECT_EQ(bbox_rate_key("::1"), "rate_limit:gis:bbox:::1");
}

}  // namespace
}  // namespace kavu::tile_gate::core
