// The layer catalogue and the zoom policy.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/catalogue.hpp"
#include "core/zoom_policy.hpp"
#include "default_layers.hpp"

namespace kavu::tile_gate::core {

// GoogleTest finds PrintTo through the namespace of the argument's type, so this overload has to
// stay outside the unnamed namespace below. Inside it the lookup would miss it, and failures would
// show a ZoomConfig without these field names.
void PrintTo(const ZoomConfig& c, std::ostream* os) {
    *os << "{tolerance " << c.tolerance << ", feature_limit " << c.feature_limit << ", buffer " << c.buffer
        << ", cache_ttl " << c.cache_ttl << "}";
}

namespace {

// The identifiers keep their double quotes because PostgreSQL folds unquoted names to lower case,
// and the tables mix "GEOMETRY" with "geometry". The last number of each record is its minimum
// zoom, and the order of the layers is compared too.
TEST(LayerCatalogue, HoldsTheFiveLayersInOrderWithQuotedIdentifiers) {
    const std::vector<Layer> expected = {
        {"plots",
         R"("GIS"."PLOT")",
         R"("ID")",
         R"("GEOMETRY")",
         {R"("ID")", R"("PLOT_NO")", R"("STATUS")", R"("AREA_SYSTEM")", R"("GENERAL_LU")", R"("CADZONE")",
          R"("DETAIL_LU")", R"("file_no")"},
         8},
        {"beacons",
         R"("GIS"."BEACON")",
         R"("ID")",
         R"("GEOMETRY")",
         {R"("ID")", R"("BEACON_NO")", R"("STATUS")", R"("REMARK")"},
         12},
        {"cadzones",
         R"("GIS"."CadZones")",
         R"("id")",
         R"("geometry")",
         {R"("id")", R"("name")", R"("district_id")"},
         4},
        {"districts", R"("GIS"."Districts")", R"("id")", R"("geometry")", {R"("id")", R"("name")", R"("lga_id")"}, 3},
        {"lgas", R"("GIS"."LGAs")", R"("id")", R"("geometry")", {R"("id")", R"("name")"}, 2},
    };
    EXPECT_EQ(default_layer_catalogue(), expected);
}

// The suggestion list of the XYZ endpoint: min_zoom <= zoom, compared as
// numbers (a real min_zoom too; a NaN is listed nowhere).
TEST(LayerCatalogue, ListedAtAZoomWhenItsMinimumZoomIsReached) {
    // The minimum zooms are 8, 12, 4, 3 and 2, so at zoom 5 the last three layers remain, in
    // catalogue order.
    std::vector<std::string> listed_at_5;
    for (const Layer& layer : default_layer_catalogue())
        if (listed_at_zoom(layer.min_zoom, 5)) listed_at_5.push_back(layer.name);
    EXPECT_EQ(listed_at_5, (std::vector<std::string>{"cadzones", "districts", "lgas"}));
    EXPECT_TRUE(listed_at_zoom(6, 6));
    // Cutting the minimum down to a whole number would turn 6.5 into 6 and list the layer too
    // early.
    EXPECT_FALSE(listed_at_zoom(6.5, 6));
    EXPECT_TRUE(listed_at_zoom(-1, 0));
    EXPECT_FALSE(listed_at_zoom(std::numeric_limits<double>::quiet_NaN(), 6));
}

TEST(LayerCatalogue, PropertyListJoinsColumnsWithCommaBlank) {
    // The separator stands between names only and the quotes stay, so the text can serve as a
    // column list in SQL.
    EXPECT_EQ(property_list(default_layer("lgas")), R"("id", "name")");
}

// An expected value of nullopt means that the zoom is refused for this layer.
struct ZoomCase {
    std::int64_t zoom;
    const char* layer;
    std::optional<ZoomConfig> expected;
};

// ZoomCase lives in the unnamed namespace, so its printer must be here as well for GoogleTest to
// find it.
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.layer << " at zoom " << c.zoom; }

class ZoomPolicy : public ::testing::TestWithParam<ZoomCase> {};

// The layer name is first turned into its minimum zoom; zoom_config sees just the two numbers. The
// rows therefore check the catalogue lookup and the bands together.
TEST_P(ZoomPolicy, BandOrRefusal) {
    const ZoomCase& c = GetParam();
    EXPECT_EQ(zoom_config(c.zoom, default_min_zoom(c.layer)), c.expected);
}

// The last band has no upper end, so HIGHEST still gets a configuration, while LOWEST is refused
// by the minimum zoom.
constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();

// The bands end at zooms 4, 6, 8, 10, 12, 14 and 16, with one open band above. The minimum zoom is
// a separate condition: zoom 7 lies in the band with tolerance 250, which lgas gets, yet plots is
// refused there because it starts at 8. The cache lifetime changes from 7200 to 1800 between zooms
// 10 and 11.
INSTANTIATE_TEST_SUITE_P(
    Bands, ZoomPolicy,
    ::testing::Values(
        // Minimum zooms of the catalogue.
        ZoomCase{7, "plots", std::nullopt}, ZoomCase{8, "plots", ZoomConfig{250, 5000, 256, 7200}},
        ZoomCase{11, "beacons", std::nullopt}, ZoomCase{12, "beacons", ZoomConfig{50, 10000, 256, 1800}},
        ZoomCase{1, "lgas", std::nullopt}, ZoomCase{2, "lgas", ZoomConfig{1000, 2000, 512, 7200}},
        ZoomCase{3, "districts", ZoomConfig{1000, 2000, 512, 7200}}, ZoomCase{3, "cadzones", std::nullopt},
        // Every band edge, inclusive at the top.
        ZoomCase{4, "lgas", ZoomConfig{1000, 2000, 512, 7200}}, ZoomCase{5, "lgas", ZoomConfig{500, 3000, 256, 7200}},
        ZoomCase{6, "lgas", ZoomConfig{500, 3000, 256, 7200}}, ZoomCase{7, "lgas", ZoomConfig{250, 5000, 256, 7200}},
        ZoomCase{10, "plots", ZoomConfig{100, 8000, 256, 7200}},
        ZoomCase{11, "plots", ZoomConfig{50, 10000, 256, 1800}}, ZoomCase{13, "plots", ZoomConfig{10, 15000, 64, 1800}},
        ZoomCase{14, "plots", ZoomConfig{10, 15000, 64, 1800}}, ZoomCase{15, "plots", ZoomConfig{0, 20000, 16, 1800}},
        ZoomCase{16, "plots", ZoomConfig{0, 20000, 16, 1800}}, ZoomCase{17, "plots", ZoomConfig{0, 30000, 8, 1800}},
        ZoomCase{22, "plots", ZoomConfig{0, 30000, 8, 1800}},
        ZoomCase{HIGHEST, "beacons", ZoomConfig{0, 30000, 8, 1800}},
        // A name missing from the catalogue has minimum zoom 0.
        ZoomCase{0, "roads", ZoomConfig{1000, 2000, 512, 7200}}, ZoomCase{-1, "roads", std::nullopt},
        ZoomCase{LOWEST, "lgas", std::nullopt}));

// Here the minimum is passed in directly, without the catalogue, so the refusal and the band can
// be varied independently.
TEST(ZoomPolicy, MinimumZoomOfTheRecordDecides) {
    EXPECT_EQ(zoom_config(0, 0.0), (ZoomConfig{1000, 2000, 512, 7200}));
    EXPECT_EQ(zoom_config(-5, 0.0), std::nullopt);
    // A record edited to another minimum: the band is the zoom's, whatever the layer.
    EXPECT_EQ(zoom_config(9, 10.0), std::nullopt);
    EXPECT_EQ(zoom_config(10, 10.0), (ZoomConfig{100, 8000, 256, 7200}));
    // A real minimum is compared as it is: 10 is above 9.5 and is served, 9 is below and is
    // refused. Rounding the minimum down to 9 would let the second one through.
    EXPECT_EQ(zoom_config(10, 9.5), (ZoomConfig{100, 8000, 256, 7200}));
    EXPECT_EQ(zoom_config(9, 9.5), std::nullopt);
}

// A tolerance above 500 is heavy, above 100 moderate, above 0 light, and the rest is none. A limit
// itself belongs to the lower class, so the 500 used at zooms 5 and 6 is moderate and the 100 used
// at 9 and 10 is light.
TEST(SimplificationClass, ThresholdsAreStrict) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1000, "heavy"}, {501, "heavy"}, {500, "moderate"}, {250, "moderate"}, {101, "moderate"},
        {100, "light"},  {1, "light"},   {0, "none"},       {-1, "none"},
    };
    for (const auto& [tolerance, expected] : cases) EXPECT_EQ(simplification_class(tolerance), expected) << tolerance;
}

TEST(ZoomLevels, PlotsFromOneToTwenty) {
    struct Row {
        int tolerance, feature_limit;
        const char* simplification;
    };
    const std::vector<ZoomLevel> levels = zoom_levels(default_min_zoom("plots"));
    // The loop reads up to index 19, so a shorter list has to end the test here.
    ASSERT_EQ(levels.size(), 20u);
    for (int z = 1; z <= 20; ++z) {
        // The list starts at zoom 1, so zoom z sits at index z - 1.
        const ZoomLevel& level = levels[static_cast<std::size_t>(z - 1)];
        EXPECT_EQ(level.zoom, z);
        // Refused zooms keep an entry with no configuration and an empty class. Dropping them
        // would shift the list and break the index above.
        if (z <= 7) {
            EXPECT_FALSE(level.config.has_value()) << z;
            EXPECT_TRUE(level.simplification.empty()) << z;
            continue;
        }
        // Zoom 8 stands alone because the minimum zoom cuts off the other half of its band, 7 to
        // 8. The remaining limits are the upper ends of the bands, tried from low to high, so zoom
        // 12 takes the row with 50 and zoom 13 the one with 10.
        const Row row = z == 8    ? Row{250, 5000, "moderate"}
                        : z <= 10 ? Row{100, 8000, "light"}
                        : z <= 12 ? Row{50, 10000, "light"}
                        : z <= 14 ? Row{10, 15000, "light"}
                        : z <= 16 ? Row{0, 20000, "none"}
                                  : Row{0, 30000, "none"};
        // The checks below dereference the configuration, so an empty one must stop the test
        // first.
        ASSERT_TRUE(level.config.has_value()) << z;
        EXPECT_EQ(level.config->tolerance, row.tolerance) << z;
        // The uncapped band limit, not MAX_FEATURES_GLOBAL.
        EXPECT_EQ(level.config->feature_limit, row.feature_limit) << z;
        EXPECT_EQ(level.simplification, row.simplification) << z;
    }
}

// The entry at index 0 is zoom 1, one below the layer's minimum of 2. Zooms 2 to 4 share the first
// band, whose tolerance 1000 is above 500 and so counts as heavy.
TEST(ZoomLevels, LgasHeavyFromItsMinimumZoom) {
    const std::vector<ZoomLevel> levels = zoom_levels(default_min_zoom("lgas"));
    EXPECT_FALSE(levels[0].config.has_value());
    for (int z = 2; z <= 4; ++z) {
        const ZoomLevel& level = levels[static_cast<std::size_t>(z - 1)];
        ASSERT_TRUE(level.config.has_value()) << z;
        EXPECT_EQ(level.simplification, "heavy") << z;
        EXPECT_EQ(level.config->feature_limit, 2000) << z;
    }
    // Index 4 is zoom 5, where the tolerance drops to exactly 500, which is no longer heavy.
    EXPECT_EQ(levels[4].simplification, "moderate");
}

// The order is checked as well as the texts. They quote minimum zooms of the catalogue, 4 for
// cadzones, 8 for plots and 12 for beacons, so a change there calls for a look at these sentences.
TEST(ZoomInfoRecommendations, FixedTextsInOrder) {
    const auto recs = zoom_info_recommendations();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].key, "world_view");
    EXPECT_EQ(recs[0].text, "Use 'lgas' or 'districts' for zoom 1-6");
    EXPECT_EQ(recs[1].key, "regional_view");
    EXPECT_EQ(recs[1].text, "Use 'cadzones' for zoom 4-10");
    EXPECT_EQ(recs[2].key, "detailed_view");
    EXPECT_EQ(recs[2].text, "Use 'plots' for zoom 8+");
    EXPECT_EQ(recs[3].key, "precise_view");
    EXPECT_EQ(recs[3].text, "Use 'beacons' for zoom 12+");
}

// A real zoom is compared with the limits as a number: between two whole
// zooms it belongs to the band of the next one up, and below a layer's
// minimum zoom it is refused even when its floor is not.
TEST(ZoomPolicy, RealZoomComparesAsANumber) {
    const double plots = default_min_zoom("plots");
    const double beacons = default_min_zoom("beacons");
    // Rounding up would give 8, which plots is served at, but 7.5 itself is below the minimum.
    EXPECT_EQ(zoom_config_real(7.5, plots), std::nullopt);
    // 8.5 is past the band that ends at 8 and so takes the one up to 10, with tolerance 100;
    // rounding down would have given 250.
    EXPECT_EQ(zoom_config_real(8.5, plots), (ZoomConfig{100, 8000, 256, CACHE_TTL_LONG}));
    EXPECT_EQ(zoom_config_real(8.0, plots), (ZoomConfig{250, 5000, 256, CACHE_TTL_LONG}));
    EXPECT_EQ(zoom_config_real(16.0, beacons), (ZoomConfig{0, 20000, 16, CACHE_TTL_SHORT}));
    // A quarter above 16 is already in the open last band, so the feature limit rises from 20000
    // to 30000.
    EXPECT_EQ(zoom_config_real(16.25, beacons), (ZoomConfig{0, 30000, 8, CACHE_TTL_SHORT}));
    // Comparisons with NaN are false, so it is neither below the minimum nor within a band's upper
    // end and falls through to the last band. A NaN minimum in listed_at_zoom has the opposite
    // effect, since there a true comparison is needed to be listed.
    EXPECT_EQ(zoom_config_real(std::numeric_limits<double>::quiet_NaN(), plots),
              (ZoomConfig{0, 30000, 8, CACHE_TTL_SHORT}));
}

}  // namespace
}  // namespace kavu::tile_gate::core
