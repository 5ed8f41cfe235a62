// The fast lane's reading of request paths: only what the router would read
// as the same tile address.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/fast_lane.hpp"

namespace kavu::tile_gate::core {
namespace {

struct RootCase {
    const char* path;
    const char* root_path;
    const char* route_path;
};

TEST(RoutePath, StripsTheRootPathAtASegmentBoundaryOnly) {
    const RootCase cases[] = {
        {"/gis/plots/1/0/0.pbf", "", "/gis/plots/1/0/0.pbf"},
        {"/api/gis/plots/1/0/0.pbf", "/api", "/gis/plots/1/0/0.pbf"},
        {"/apis/gis/plots/1/0/0.pbf", "/api", "/apis/gis/plots/1/0/0.pbf"},  // not a segment of it
        {"/gis/plots/1/0/0.pbf", "/api", "/gis/plots/1/0/0.pbf"},            // path outside the root
        {"/api", "/api", ""},
    };
    for (const RootCase& c : cases)
        EXPECT_EQ(route_path(c.path, c.root_path), c.route_path) << c.path << " " << c.root_path;
}

struct PathCase {
    const char* path;
    const char* prefix;
    std::optional<TileAddress> address;
};

TEST(MatchTilePath, PlainAddressesOnly) {
    const PathCase cases[] = {
        {"/gis/plots/16/39000/31000.pbf", "/gis", TileAddress{"plots", 16, 39000, 31000}},
        {"/v1/gis/roads/0/0/0.pbf", "/v1/gis", TileAddress{"roads", 0, 0, 0}},
        {"/gis/plots,roads/3/1/2.pbf", "/gis", TileAddress{"plots,roads", 3, 1, 2}},  // a layer list: one segment
        {"/gis/plots/16/39000/31000.pbf", "/v1/gis", std::nullopt},                   // another prefix
        {"/gisx/plots/1/0/0.pbf", "/gis", std::nullopt},
        {"/gis//1/0/0.pbf", "/gis", std::nullopt},        // empty layer
        {"/gis/plots/01/0/0.pbf", "/gis", std::nullopt},  // padded: the router decides
        {"/gis/plots/+1/0/0.pbf", "/gis", std::nullopt},  // signed
        {"/gis/plots/-1/0/0.pbf", "/gis", std::nullopt},
        {"/gis/plots/1/0/0.pbf.pbf", "/gis", std::nullopt},  // y would be "0.pbf"
        {"/gis/plots/1/0/0.mvt", "/gis", std::nullopt},
        {"/gis/plots/1/0/.pbf", "/gis", std::nullopt},
        {"/gis/plots/1/0/0/0.pbf", "/gis", std::nullopt},
        {"/gis/a/b/1/0/0.pbf", "/gis", std::nullopt},
        {"/gis/plots/1/1_0/0.pbf", "/gis", std::nullopt},
        {"/gis/plots/1/0/1234567890123456.pbf", "/gis", std::nullopt},  // longer than any coordinate
        {"/gis/plots/1/0/123456789012345.pbf", "/gis", TileAddress{"plots", 1, 0, 123456789012345}},
    };
    for (const PathCase& c : cases) {
        const auto got = match_tile_path(c.path, c.prefix);
        ASSERT_EQ(got.has_value(), c.address.has_value()) << c.path;
        if (!got) continue;
        EXPECT_EQ(got->layer, c.address->layer) << c.path;
        EXPECT_EQ(got->z, c.address->z) << c.path;
        EXPECT_EQ(got->x, c.address->x) << c.path;
        EXPECT_EQ(got->y, c.address->y) << c.path;
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
