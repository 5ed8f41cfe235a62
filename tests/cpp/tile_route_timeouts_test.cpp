// The routes' time-outs as settings: the table's defaults are the service's
// bounds, every field has exactly one row, and what is set is what the
// endpoints are given.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "core/route_timeouts.hpp"

namespace kavu::tile_gate::core {
namespace {

// Rows are compared by position, so the order of the table counts as well as its contents. A new
// setting needs its row at the same place in this list.
TEST(RouteTimeouts, DefaultsAreTheServiceBounds) {
    const std::pair<std::string_view, double> expected[] = {
        {"KAVU_TILE_TIMEOUT_Z6", 10.0},   {"KAVU_TILE_TIMEOUT_Z10", 12.0},      {"KAVU_TILE_TIMEOUT_Z14", 15.0},
        {"KAVU_TILE_TIMEOUT_Z16", 20.0},  {"KAVU_TILE_TIMEOUT_Z20", 30.0},      {"KAVU_BBOX_TIMEOUT", 20.0},
        {"KAVU_CENTROID_TIMEOUT", 15.0},  {"KAVU_TILEJSON_TIMEOUT", 15.0},      {"KAVU_TILE_CACHE_TIMEOUT", 1.0},
        {"KAVU_BBOX_CACHE_TIMEOUT", 2.0}, {"KAVU_CENTROID_CACHE_TIMEOUT", 2.0}, {"KAVU_TILEJSON_CACHE_TIMEOUT", 2.0},
        {"KAVU_DB_CLEANUP_MARGIN", 2.0},
    };
    // The loop below indexes both arrays with one counter, so different sizes must end the test
    // here.
    ASSERT_EQ(std::size(TIMEOUT_SETTINGS), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(TIMEOUT_SETTINGS[i].name, expected[i].first);
        EXPECT_EQ(TIMEOUT_SETTINGS[i].default_seconds, expected[i].second) << expected[i].first;
        EXPECT_FALSE(TIMEOUT_SETTINGS[i].meaning.empty()) << expected[i].first;
    }
}

TEST(RouteTimeouts, EveryFieldHasOneRow) {
    // Each row writes a distinct value into a zeroed record: a field no row
    // names stays 0, one named twice is overwritten.
    RouteTimeouts written{};
    std::set<double> values;
    double value = 1.0;
    for (const TimeoutSetting& setting : TIMEOUT_SETTINGS) {
        // The row's field is a pointer to member, so the value lands directly in the record. The
        // first row writes 1, the second 2 and so on up to 13 for the last.
        written.*setting.field = value;
        values.insert(value);
        value += 1.0;
    }
    // The members are listed by hand, so a new one has to be added here together with its row in
    // the table.
    const double fields[] = {written.tile_to_z6,       written.tile_to_z10,    written.tile_to_z14,
                             written.tile_to_z16,      written.tile_above_z16, written.bbox_query,
                             written.centroid_query,   written.tilejson_query, written.tile_cache,
                             written.bbox_cache,       written.centroid_cache, written.tilejson_cache,
                             written.db_cleanup_margin};
    ASSERT_EQ(std::size(fields), std::size(TIMEOUT_SETTINGS));
    std::set<double> seen(std::begin(fields), std::end(fields));
    // If two rows named the same field, the earlier value would be lost and another field would
    // stay 0, a number that is not in the written set.
    EXPECT_EQ(seen, values);
}

// The five bands get values that differ from each other and from the defaults, so a result shows
// which band was used.
TEST(RouteTimeouts, TileBoundFollowsTheBandsInForce) {
    RouteTimeouts set = default_route_timeouts();
    set.tile_to_z6 = 0.1;
    set.tile_to_z10 = 0.2;
    set.tile_to_z14 = 0.3;
    set.tile_to_z16 = 0.4;
    set.tile_above_z16 = 0.5;
    set.bbox_query = 0.6;
    // This changes state that xyz_query_timeout reads behind its single argument, so it holds for
    // the whole process until set again.
    set_route_timeouts(set);
    const std::pair<std::int64_t, double> cases[] = {{1, 0.1},  {6, 0.1},  {7, 0.2},  {10, 0.2}, {11, 0.3},
                                                     {14, 0.3}, {15, 0.4}, {16, 0.4}, {17, 0.5}, {20, 0.5}};
    for (const auto& [z, seconds] : cases) EXPECT_EQ(xyz_query_timeout(z), seconds) << z;
    EXPECT_EQ(route_timeouts().bbox_query, 0.6);
    // Without this reset a later test in the same process would get 0.1 instead of 10 seconds at
    // zoom 6. The checks above are EXPECT, not ASSERT, so a failure there still reaches this line.
    set_route_timeouts(default_route_timeouts());
    EXPECT_EQ(route_timeouts(), default_route_timeouts());
    EXPECT_EQ(xyz_query_timeout(6), 10.0);
}

TEST(RouteTimeouts, OnlyAFiniteBoundAboveZeroIsValid) {
    EXPECT_TRUE(valid_timeout(0.001));
    EXPECT_TRUE(valid_timeout(30.0));
    EXPECT_FALSE(valid_timeout(0.0));
    EXPECT_FALSE(valid_timeout(-1.0));
    EXPECT_FALSE(valid_timeout(std::numeric_limits<double>::infinity()));
    // NaN fails each ordering comparison, so a check written as "refuse when <= 0" would let it
    // through.
    EXPECT_FALSE(valid_timeout(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace kavu::tile_gate::core
