// Layer description pieces: centroid query, tile URL, endpoint paths, usage guide.
#include <gtest/gtest.h>

#include <string>

#include "core/discovery.hpp"
#include "golden_sql.hpp"

namespace kavu::tile_gate::core {
namespace {

// Quotes go from both ends however many there are, so ""x"" gives x and three quotes alone give
// nothing, while a quote between other characters stays: "GIS"."PLOT" becomes GIS"."PLOT.
TEST(StripDoubleQuotes, RemovesOnlyOuterQuotes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("GIS"."PLOT")", R"(GIS"."PLOT)"},
        {R"("GEOMETRY")", "GEOMETRY"},
        {R"(""x"")", "x"},
        {"plain", "plain"},
        {R"(""")", ""},
        {"", ""},
        {R"(a"b)", R"(a"b)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_double_quotes(in), out) << in;
}

// Compares the query with the golden file character for character, so a changed blank or line
// break fails here too.
TEST(CentroidSql, WholeTextForPlots) {
    EXPECT_EQ(centroid_sql(R"("GIS"."PLOT")", R"("GEOMETRY")"), golden_sql("centroid_plots.sql"));
}

TEST(CentroidSql, UsesEachLayersStrippedNames) {
    const std::string sql = centroid_sql(R"("GIS"."CadZones")", R"("geometry")");
    // The stripped name keeps its inner quotes and its capitals, so GIS"."CadZones stands whole
    // between the single quotes.
    EXPECT_NE(sql.find(R"(SELECT ST_EstimatedExtent('GIS"."CadZones', 'geometry') as bbox)"), std::string::npos);
}

TEST(CentroidTexts, MessagesAndLifetimes) {
    EXPECT_EQ(no_valid_geometry_message("lgas"), "No valid geometry found for layer 'lgas'");
    EXPECT_EQ(CENTROID_CACHE_TTL, 14400);
    EXPECT_EQ(tile_url("plots", "16", "33000", "31000"), "/gis/plots/16/33000/31000.pbf");
}

TEST(LayerEndpoints, PathsUnderGis) {
    // The braces in the first path stay in the text as placeholders, where tile_url puts in the
    // values it is given.
    EXPECT_EQ(layer_endpoints("plots"), (LayerEndpoints{"/gis/plots/{z}/{x}/{y}.pbf", "/gis/plots/bbox/", "/gis/plots/",
                                                        "/gis/plots/zoom-info/"}));
}

TEST(LayersUsageGuide, FixedTextsInOrder) {
    const std::pair<const char*, const char*> expected[] = {
        {"world_zoom_1_4", "Use 'lgas' layer"},         {"country_zoom_5_7", "Use 'districts' or 'lgas' layer"},
        {"regional_zoom_6_10", "Use 'cadzones' layer"}, {"local_zoom_8_14", "Use 'plots' layer"},
        {"detail_zoom_12_20", "Use 'beacons' layer"},
    };
    const auto guide = layers_usage_guide();
    // An assertion, since the loop takes its bound from guide and a longer guide would read past
    // the end of expected.
    ASSERT_EQ(guide.size(), std::size(expected));
    for (std::size_t i = 0; i < guide.size(); ++i) {
        EXPECT_EQ(guide[i].key, expected[i].first);
        EXPECT_EQ(guide[i].text, expected[i].second);
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
