// TileJSON document of a layer: identifiers, field types, centre zoom, the
// template and its tiles URL.
#include <gtest/gtest.h>

#include <string>

#include "core/tilejson.hpp"

namespace kavu::tile_gate::core {
namespace {

// The outer quotes go only when they form a pair, and a doubled quote inside becomes one. A lone
// quote is not a pair and comes back unchanged, while two quotes give the empty name.
TEST(TileJsonIdentifiers, UnquoteAndSplitCatalogueTexts) {
    const std::pair<const char*, const char*> unquoted[] = {
        {R"("PLOT_NO")", "PLOT_NO"}, {R"("a""b")", R"(a"b)"}, {"plain", "plain"}, {R"("")", ""}, {R"(")", R"(")"},
    };
    for (const auto& [in, out] : unquoted) EXPECT_EQ(unquote_identifier(in), out) << in;

    EXPECT_EQ(split_qualified_name(R"("GIS"."PLOT")"), (QualifiedName{"GIS", "PLOT"}));
    // The dot inside the quotes belongs to the name; only the dot between the quoted parts
    // separates schema and table.
    EXPECT_EQ(split_qualified_name(R"("GIS"."Cad.Zones")"), (QualifiedName{"GIS", "Cad.Zones"}));
    // Without a separating dot the schema is left empty.
    EXPECT_EQ(split_qualified_name(R"("LGAs")"), (QualifiedName{"", "LGAs"}));
}

// A numeric column is announced as String although it holds numbers, unlike the integer and float
// types. The empty type name gives String as well.
TEST(TileJsonFieldTypes, FollowHowTheTileEncodesTheValue) {
    const std::pair<const char*, const char*> cases[] = {
        {"int2", "Number"},    {"int4", "Number"},  {"int8", "Number"},    {"float4", "Number"},
        {"float8", "Number"},  {"bool", "Boolean"}, {"numeric", "String"}, {"text", "String"},
        {"varchar", "String"}, {"date", "String"},  {"", "String"},
    };
    for (const auto& [pg, mvt] : cases) EXPECT_EQ(mvt_field_type(pg), mvt) << pg;
}

// A fraction is rounded up, because at zoom 7 a layer that starts at 7.5 is not yet served. The
// result is then held between 0 and 20, so -3 gives 0 and 25 gives 20.
TEST(TileJsonMinZoom, FirstWholeZoomServedWithinThePyramid) {
    const std::pair<double, int> cases[] = {{8, 8}, {0, 0}, {-3, 0}, {7.5, 8}, {8.0000001, 9}, {25, 20}};
    for (const auto& [min_zoom, expected] : cases) EXPECT_EQ(tilejson_min_zoom(min_zoom), expected) << min_zoom;
}

// A tile at zoom z spans 360 / 2^z degrees of longitude. A width of 44.9 fits the 45 degrees of
// zoom 3, but 45.1 needs the 90 degrees of zoom 2. Only the size counts, not the tile grid: the
// box from 7.0 to 7.01 gets zoom 15, whose tiles are about 0.011 degrees wide, even though a tile
// edge runs through it.
TEST(TileJsonCentreZoom, DeepestZoomWhoseOneTileHoldsTheBounds) {
    struct Case {
        LonLatBox box;
        int min_zoom;
        int zoom;
    };
    const Case cases[] = {
        {{-180, -85, 180, 85}, 0, 0},     {{0, 0, 44.9, 1}, 0, 3},  // 1/8 of the width fits at zoom 3
        {{0, 0, 45.1, 1}, 0, 2},          {{7.0, 9.0, 7.01, 9.01}, 0, 15},
        {{7.0, 9.0, 7.01, 9.01}, 16, 16},  // never below the layer's minimum zoom
        {{7.0, 9.0, 7.0, 9.0}, 0, 20},     // a single point: the deepest zoom
        {{0, -80, 1, 80}, 0, 0},           // tall: the Mercator height decides
    };
    for (const Case& c : cases)
        EXPECT_EQ(centre_zoom(c.box, c.min_zoom), c.zoom) << c.box.west << " " << c.box.east << " " << c.min_zoom;
}

// The column "gone" has no counterpart in the descriptions used below, so it must not show up
// among the fields. The minimum zoom 8 is the floor for the centre zoom.
Layer plots_like() {
    return Layer{"plots",
                 R"("GIS"."PLOT")",
                 R"("ID")",
                 R"("GEOMETRY")",
                 {R"("ID")", R"("PLOT_NO")", R"("AREA")", R"("gone")", R"("ok")"},
                 8};
}

TEST(TileJsonTemplate, DocumentWithTheTilesFieldsInCatalogueOrder) {
    LayerDescription d;
    d.bounds = LonLatBox{7.25, 9.5, 7.5, 9.75};
    d.centre_lon = 7.375;
    d.centre_lat = 9.625;
    // The order differs from the layer's on purpose: the document follows the layer's column list.
    // GEOMETRY is not in that list and is left out, and feature_id is added at the end.
    d.columns = {{"ok", "bool"}, {"PLOT_NO", "text"}, {"ID", "int4"}, {"AREA", "numeric"}, {"GEOMETRY", "geometry"}};
    const std::string doc = tilejson_template(plots_like(), d);
    // The centre zoom is 10: the box is 0.25 degrees wide, a tile spans about 0.35 degrees at zoom
    // 10 and only 0.18 at zoom 11.
    EXPECT_EQ(doc, R"({"tilejson":"3.0.0","tiles":[],"name":"plots","scheme":"xyz","minzoom":8,"maxzoom":20,)"
                   R"("bounds":[7.25,9.5,7.5,9.75],"center":[7.375,9.625,10],)"
                   R"("vector_layers":[{"id":"plots","fields":{"ID":"Number","PLOT_NO":"String","AREA":"String",)"
                   R"("ok":"Boolean","feature_id":"Number"},"minzoom":8,"maxzoom":20}]})");
    // The template keeps an empty tiles list and the URL is put in afterwards, so one stored text
    // can serve different base addresses. From "scheme" on, the document must be unchanged.
    EXPECT_EQ(tilejson_with_tiles(doc, "http://h/gis/plots/{z}/{x}/{y}.pbf").value(),
              R"({"tilejson":"3.0.0","tiles":["http://h/gis/plots/{z}/{x}/{y}.pbf"],"name":"plots",)" +
                  doc.substr(doc.find(R"("scheme")")));
}

// An empty description falls back to the world and the point 0, 0. The world fits a single tile
// only at zoom 0, so the layer's minimum 8 becomes the centre zoom.
TEST(TileJsonTemplate, WithoutAnExtentTheWholeWorldAtTheMinimumZoom) {
    const std::string doc = tilejson_template(plots_like(), LayerDescription{});
    EXPECT_NE(doc.find(R"("bounds":[-180.0,-85.0511287798066,180.0,85.0511287798066],"center":[0.0,0.0,8])"),
              std::string::npos)
        << doc;
    // Without columns the fields object is empty; feature_id is not added either.
    EXPECT_NE(doc.find(R"("fields":{})"), std::string::npos) << doc;
}

// Each side is clamped on its own, and so is the centre: longitude 250 becomes 180 while the unset
// latitude stays 0. The latitude limit is where the Web Mercator world becomes a square.
TEST(TileJsonTemplate, BoundsOutsideTheMercatorWorldAreClamped) {
    LayerDescription d;
    d.bounds = LonLatBox{-200, -89, 190, 89.5};
    d.centre_lon = 250;
    const std::string doc = tilejson_template(plots_like(), d);
    EXPECT_NE(doc.find(R"("bounds":[-180.0,-85.0511287798066,180.0,85.0511287798066],"center":[180.0,0.0,8])"),
              std::string::npos)
        << doc;
}

TEST(TileJsonWithTiles, RefusesTextsThatAreNotTemplates) {
    const std::string good = tilejson_template(plots_like(), LayerDescription{});
    // The fourth text already has an entry in its tiles list, so a document that was filled once
    // is not filled again. The last is a good template without its closing brace, as a truncated
    // cache entry would be.
    for (std::string_view bad : {std::string_view(""), std::string_view("{}"), std::string_view("not json"),
                                 std::string_view(R"({"tilejson":"3.0.0","tiles":["x"],"name":"a"})"),
                                 std::string_view(good).substr(0, good.size() - 1)})
        EXPECT_FALSE(tilejson_with_tiles(bad, "u").has_value()) << bad;
}

TEST(TileJsonStrings, EscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(json_string(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(json_string("t\tn\n"), R"("t\u0009n\u000a")");
    // UTF-8 bytes pass through unchanged. They are negative where char is signed, so a control
    // check on plain char would wrongly escape them.
    EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"");
}

// Because the key starts with "plots:", the pattern "mvt_v8:plots:*" removes this document
// together with the layer's tiles.
TEST(TileJsonCacheKey, BeginsWithTheLayerName) { EXPECT_EQ(tilejson_cache_key("plots"), "plots:tilejson"); }

}  // namespace
}  // namespace kavu::tile_gate::core
