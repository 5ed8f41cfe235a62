// A composite tile's share of each layer: where it is capped, the statement
// it runs and the key it is cached under; elsewhere the layer's own plan.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/composite_share.hpp"
#include "core/mvt_sql.hpp"
#include "default_layers.hpp"

namespace kavu::tile_gate::core {
namespace {

// Compares a layer's own tile plan with the plan of its part in a composite tile. plan_of builds
// the layer's plan at a fixed column and row, composite_part_plan derives the part from it, and
// the tests compare keys, statements, zoom settings and timeouts. The zoom passed in must be one
// the layer has a configuration for, since the lookup is dereferenced unchecked.
TilePlan plan_of(const std::string& name, std::int64_t z) {
    const Layer layer = default_layer(name);
    return TilePlan(TileAddress{name, z, 3, 5}, layer, *mvt_zoom_config(z, layer.min_zoom));
}

// Returns the text from the first "LIMIT " up to the end of its line. A statement without one
// makes substr throw, which fails the test.
std::string limit_line(const std::string& sql) {
    const auto at = sql.find("LIMIT ");
    return sql.substr(at, sql.find('\n', at) - at);
}

TEST(CompositeShare, CapsByLayerAndZoom) {
    struct Case {
        const char* layer;
        std::int64_t z;
        std::optional<int> cap;
    } cases[] = {
        {"plots", 8, 3000},        {"plots", 15, 3000},   {"plots", 16, std::nullopt},   {"beacons", 12, 2500},
        {"beacons", 14, 2500},     {"beacons", 15, 3500}, {"beacons", 16, std::nullopt}, {"cadzones", 12, std::nullopt},
        {"lgas", 4, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(composite_feature_cap(c.layer, c.z), c.cap) << c.layer << " " << c.z;
}

TEST(CompositeShare, CappedPartHasItsOwnKeyAndLimitTheLayersOwnPlanIsUntouched) {
    const TilePlan own = plan_of("plots", 13);
    const TilePlan part = composite_part_plan(own);
    EXPECT_EQ(own.cache_key(), "plots:13:3:5");
    EXPECT_EQ(part.cache_key(), "plots:13:3:5:composite");
    EXPECT_EQ(limit_line(own.sql()), "LIMIT 15000");
    EXPECT_EQ(limit_line(part.sql()), "LIMIT 3000");
    // Everything else of the statement and the plan is the layer's own.
    std::string expected = own.sql();
    // 11 is the length of "LIMIT 15000". Swapping just that text in the layer's own statement
    // proves that the cap changes nothing else.
    expected.replace(expected.find("LIMIT 15000"), 11, "LIMIT 3000");
    EXPECT_EQ(part.sql(), expected);
    EXPECT_EQ(part.zoom_config(), own.zoom_config());
    EXPECT_EQ(part.timeout(), own.timeout());
}

TEST(CompositeShare, UncappedOrNotSmallerShareIsTheLayersOwnTile) {
    // Neither layer has a cap at these zooms, so the part keeps the plain key and both uses share
    // one cached tile.
    for (const auto& [name, z] : {std::pair<std::string, std::int64_t>{"plots", 16}, {"cadzones", 12}}) {
        const TilePlan own = plan_of(name, z);
        const TilePlan part = composite_part_plan(own);
        EXPECT_EQ(part.cache_key(), own.cache_key());
        EXPECT_EQ(part.sql(), own.sql());
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
