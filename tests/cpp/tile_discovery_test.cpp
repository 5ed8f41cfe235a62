// Layer description pieces: centroid query, tile URL, endpoint paths, usage guide.
#include <gtest/gtest.h>

#include <string>

#include "core/discovery.hpp"

namespace kavu::tile_gate::core {
namespace {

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

// Trailing blanks matter: the otherwise empty line has twelve blanks and the
// closing line four.
constexpr const char* PLOTS_CENTROID = R"sql(
        WITH layer_stats AS (
            -- Use ST_EstimatedExtent for a fast approximation of the layer's bounding box.
            -- This is significantly more performant than ST_Extent on large tables.
            SELECT ST_EstimatedExtent('GIS"."PLOT', 'GEOMETRY') as bbox
        )
        SELECT
            -- Calculate the centroid of the estimated bbox and transform it to WGS84 (lat/lon)
            ST_Y(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lat,
            ST_X(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lon,
            
            -- Extract the coordinates of the estimated bounding box
            ST_XMin(bbox) as extent_minx,
            ST_YMin(bbox) as extent_miny,
            ST_XMax(bbox) as extent_maxx,
            ST_YMax(bbox) as extent_maxy
        FROM layer_stats
        -- Ensure we don't proceed if the extent could not be calculated
        WHERE bbox IS NOT NULL
    )sql";

TEST(CentroidSql, WholeTextForPlots) { EXPECT_EQ(centroid_sql(R"("GIS"."PLOT")", R"("GEOMETRY")"), PLOTS_CENTROID); }

TEST(CentroidSql, UsesEachLayersStrippedNames) {
    const std::string sql = centroid_sql(R"("GIS"."CadZones")", R"("geometry")");
    EXPECT_NE(sql.find(R"(SELECT ST_EstimatedExtent('GIS"."CadZones', 'geometry') as bbox)"), std::string::npos);
}

TEST(CentroidTexts, MessagesAndLifetimes) {
    EXPECT_EQ(no_valid_geometry_message("lgas"), "No valid geometry found for layer 'lgas'");
    EXPECT_EQ(CENTROID_CACHE_TTL, 14400);
    EXPECT_EQ(tile_url("plots", "16", "33000", "31000"), "/gis/plots/16/33000/31000.pbf");
}

TEST(LayerEndpoints, PathsUnderGis) {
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
    ASSERT_EQ(guide.size(), std::size(expected));
    for (std::size_t i = 0; i < guide.size(); ++i) {
        EXPECT_EQ(guide[i].key, expected[i].first);
        EXPECT_EQ(guide[i].text, expected[i].second);
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
