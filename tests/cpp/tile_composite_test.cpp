// Composite tiles: the layer list, its refusals and the cache headers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/composite.hpp"

namespace kavu::tile_gate::core {
namespace {

// Covers the path of a composite request from its comma-separated layer list to the lifetime its
// answer may claim. Splitting keeps empty names instead of dropping them, so that the check which
// follows can refuse a stray comma as an unknown layer. The last test then combines the per-layer
// results into one cache lifetime, or none.
TEST(CompositeLayerList, SplitKeepsOrderAndEmptyNames) {
    EXPECT_FALSE(names_layer_list("plots"));
    EXPECT_TRUE(names_layer_list("plots,"));
    using Names = std::vector<std::string>;
    EXPECT_EQ(split_layer_list("plots,beacons,lgas"), (Names{"plots", "beacons", "lgas"}));
    EXPECT_EQ(split_layer_list("plots,"), (Names{"plots", ""}));
    EXPECT_EQ(split_layer_list(",,"), (Names{"", "", ""}));
    EXPECT_EQ(split_layer_list("plots"), (Names{"plots"}));
}

TEST(CompositeLayerList, FirstUnknownOrRepeatedNameIsRefused) {
    const std::set<std::string> layers = {"plots", "beacons", "lgas"};
    auto is_layer = [&](const std::string& n) { return layers.count(n) == 1; };
    struct Case {
        const char* list;
        std::optional<HttpError> refusal;
    };
    // Names are checked from left to right and the first problem decides. In
    // "plots,beacons,plots,parcels" the repeat at the third place gives 400 before the unknown
    // fourth name is reached, while "parcels,plots,plots" gives 404 at once.
    const Case cases[] = {
        {"plots,beacons", std::nullopt},
        {"lgas,plots,beacons", std::nullopt},
        {"plots,parcels", HttpError{404, "Layer 'parcels' not found"}},
        {"plots,", HttpError{404, "Layer '' not found"}},
        {"plots,plots", HttpError{400, "Layer 'plots' is listed twice"}},
        {"plots,beacons,plots,parcels", HttpError{400, "Layer 'plots' is listed twice"}},
        {"parcels,plots,plots", HttpError{404, "Layer 'parcels' not found"}},
    };
    for (const Case& c : cases) EXPECT_EQ(check_layer_list(split_layer_list(c.list), is_layer), c.refusal) << c.list;
}

TEST(CompositeHeaders, HitOnlyWhenEveryTileCameFromTheCache) {
    struct Case {
        std::vector<LayerPart> parts;
        std::optional<int> ttl;
    };
    // Each part says whether the layer has a tile, whether it came from the cache, and its
    // lifetime. The answer is the shortest lifetime among the parts with a tile, so 1800 and 7200
    // give 1800. One tile not from the cache, or no tile at all, gives none.
    const Case cases[] = {
        {{{true, true, 1800}, {true, true, 7200}}, 1800},
        {{{true, true, 7200}, {false, false, 1800}}, 7200},  // a layer without a tile does not count
        {{{true, true, 1800}, {true, false, 1800}}, std::nullopt},
        {{{false, false, 1800}, {false, false, 7200}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(composite_hit_ttl(cases[i].parts), cases[i].ttl) << i;
}

}  // namespace
}  // namespace kavu::tile_gate::core
