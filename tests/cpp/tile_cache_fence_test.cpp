// The generation fence's key and the layers a pattern invalidation bumps;
// the area form of the invalidation endpoint and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/bbox.hpp"
#include "core/cache_fence.hpp"
#include "core/invalidation_area.hpp"

namespace kavu::tile_gate::core {
namespace {

// Checks two decisions behind dropping cached tiles: which layers a key pattern touches, and which
// box or refusal an area request yields. Each of the two walks a table of cases, passes the input
// to the function under test and prints the pattern or case name on failure. The pattern cases
// share this catalogue, which is an input and also, in its listed order, the expected answer when
// a pattern cannot be tied to one layer.
const std::vector<std::string> CATALOGUE = {"plots", "beacons", "cadzones", "districts", "lgas"};

TEST(CacheFence, KeyOutsideTheNamespace) { EXPECT_EQ(generation_key("mvt_v8", "plots"), "generation:mvt_v8:plots"); }

struct PatternCase {
    std::string pattern;
    std::vector<std::string> bumped;
};

TEST(CacheFence, LayersAPatternReaches) {
    // A pattern reaches a single layer only when that layer's name is literal and complete, either
    // first or after a bbox or centroid prefix. A wildcard in that place, an unlisted name or an
    // empty pattern bumps the whole catalogue, so "plots:*" bumps one layer and "plots*" all five.
    const std::vector<PatternCase> cases = {
        {"plots:18:*", {"plots"}},       {"plots:*", {"plots"}},      {"plots:tilejson", {"plots"}},
        {"bbox:beacons:*", {"beacons"}}, {"centroid:lgas", {"lgas"}}, {"plots", {"plots"}},
        {"*:16:*", CATALOGUE},           {"plots*", CATALOGUE},       {"p?ots:16:*", CATALOGUE},
        {"bbox:*", CATALOGUE},           {"roads:1:*", CATALOGUE},    {"", CATALOGUE},
    };
    for (const PatternCase& c : cases)
        EXPECT_EQ(layers_reached_by_pattern(c.pattern, CATALOGUE), c.bumped) << c.pattern;
}

struct AreaCase {
    const char* what;
    AreaQuery query;
    std::variant<Extent3857, HttpError> expected;
};

TEST(InvalidationArea, BoxesAndRefusals) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<AreaCase> cases = {
        {"3857 as given", {1, 2, 3, 4, 3857}, Extent3857{1, 2, 3, 4}},
        {"3857 in any order", {3, 4, 1, 2, 3857}, Extent3857{3, 4, 1, 2}},
        {"4326 reprojected", {0, 0, 180, 0, 4326}, Extent3857{0, 0, WEB_MERCATOR_HALF_WORLD, 0}},
        {"incomplete", {1, 2, 3, std::nullopt, 4326}, HttpError{400, std::string(AREA_INCOMPLETE_DETAIL)}},
        {"srid", {1, 2, 3, 4, 2100}, HttpError{400, std::string(BBOX_UNSUPPORTED_SRID_DETAIL)}},
        {"infinite", {1, 2, inf, 4, 3857}, HttpError{400, std::string(AREA_NOT_A_NUMBER_DETAIL)}},
        {"nan", {nan, 2, 3, 4, 4326}, HttpError{400, std::string(AREA_NOT_A_NUMBER_DETAIL)}},
        {"longitude", {-180.5, 2, 3, 4, 4326}, HttpError{400, std::string(BBOX_INVALID_LONGITUDE_DETAIL)}},
        {"latitude", {1, 2, 3, 90.5, 4326}, HttpError{400, std::string(BBOX_INVALID_LATITUDE_DETAIL)}},
        {"poles clamp to the world's edge",
         {-180, -90, 180, 90, 4326},
         Extent3857{-WEB_MERCATOR_HALF_WORLD, -WEB_MERCATOR_HALF_WORLD, WEB_MERCATOR_HALF_WORLD,
                    WEB_MERCATOR_HALF_WORLD}},
    };
    for (const AreaCase& c : cases) {
        const auto got = invalidation_area(c.query);
        // Ends the test when the outcome is of the wrong kind, because std::get below would throw
        // on the other alternative.
        ASSERT_EQ(got.index(), c.expected.index()) << c.what;
        if (const auto* e = std::get_if<HttpError>(&got)) {
            EXPECT_EQ(*e, std::get<HttpError>(c.expected)) << c.what;
            continue;
        }
        const Extent3857 box = std::get<Extent3857>(got), want = std::get<Extent3857>(c.expected);
        EXPECT_NEAR(box.min_x, want.min_x, 1e-6) << c.what;
        EXPECT_NEAR(box.min_y, want.min_y, 1e-6) << c.what;
        EXPECT_NEAR(box.max_x, want.max_x, 1e-6) << c.what;
        EXPECT_NEAR(box.max_y, want.max_y, 1e-6) << c.what;
    }
    // An area with no fields set is absent, but a single coordinate already counts as given, so a
    // partial area can be told from none at all.
    EXPECT_FALSE(AreaQuery{}.given());
    EXPECT_TRUE((AreaQuery{std::nullopt, 2.0}).given());
}

}  // namespace
}  // namespace kavu::tile_gate::core
