/*
 * Builds the texts of the layer-describing endpoints by joining fixed pieces with the caller's
 * layer, table and tile texts. The centroid query passes both of its names through the quote
 * stripping first; the paths and the message take their texts exactly as given. Nothing is cached
 * or shared beyond constants, so calls are independent.
 */
#include "core/discovery.hpp"

#include <array>

namespace kavu::tile_gate::core {

namespace {

// Ends just after an opening single quote, and the tail begins with the matching closing one, so
// whatever is joined between them becomes the inside of an SQL literal.
constexpr std::string_view CENTROID_SQL_HEAD =
    "\n"
    "        WITH layer_stats AS (\n"
    "            -- Use ST_EstimatedExtent for a fast approximation of the layer's bounding box.\n"
    "            -- This is significantly more performant than ST_Extent on large tables.\n"
    "            SELECT ST_EstimatedExtent('";

constexpr std::string_view CENTROID_SQL_TAIL =
    "') as bbox\n"
    "        )\n"
    "        SELECT\n"
    "            -- Calculate the centroid of the estimated bbox and transform it to WGS84 (lat/lon)\n"
    "            ST_Y(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lat,\n"
    "            ST_X(ST_Transform(ST_SetSRID(ST_Centroid(bbox), 3857), 4326)) as lon,\n"
    "            \n"
    "            -- Extract the coordinates of the estimated bounding box\n"
    "            ST_XMin(bbox) as extent_minx,\n"
    "            ST_YMin(bbox) as extent_miny,\n"
    "            ST_XMax(bbox) as extent_maxx,\n"
    "            ST_YMax(bbox) as extent_maxy\n"
    "        FROM layer_stats\n"
    "        -- Ensure we don't proceed if the extent could not be calculated\n"
    "        WHERE bbox IS NOT NULL\n"
    "    ";

constexpr std::array<TextEntry, 5> USAGE_GUIDE = {{
    {"world_zoom_1_4", "Use 'lgas' layer"},
    {"country_zoom_5_7", "Use 'districts' or 'lgas' layer"},
    {"regional_zoom_6_10", "Use 'cadzones' layer"},
    {"local_zoom_8_14", "Use 'plots' layer"},
    {"detail_zoom_12_20", "Use 'beacons' layer"},
}};

}  // namespace

std::string strip_double_quotes(std::string_view s) {
    const std::size_t first = s.find_first_not_of('"');
    // Empty text or nothing but quotes has no character to keep; returning here also keeps npos
    // out of the length sum below. For a quoted beacons, first is 1 and last is 7, so 7 characters
    // are kept.
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of('"');
    return std::string(s.substr(first, last - first + 1));
}

std::string centroid_sql(std::string_view table, std::string_view geom_col) {
    std::string sql(CENTROID_SQL_HEAD);
    sql += strip_double_quotes(table);
    sql += "', '";
    sql += strip_double_quotes(geom_col);
    sql += CENTROID_SQL_TAIL;
    return sql;
}

std::string no_valid_geometry_message(std::string_view layer_name) {
    return "No valid geometry found for layer '" + std::string(layer_name) + "'";
}

std::string tile_url(std::string_view layer_name, std::string_view z, std::string_view x, std::string_view y) {
    std::string url = "/gis/";
    url += layer_name;
    url += '/';
    url += z;
    url += '/';
    url += x;
    url += '/';
    url += y;
    url += ".pbf";
    return url;
}

LayerEndpoints layer_endpoints(std::string_view layer_name) {
    const std::string base = "/gis/" + std::string(layer_name);
    return LayerEndpoints{base + "/{z}/{x}/{y}.pbf", base + "/bbox/", base + "/", base + "/zoom-info/"};
}

// The span views a constant of static lifetime, so it stays valid for as long as the program runs
// and the caller owns nothing.
std::span<const TextEntry> layers_usage_guide() { return USAGE_GUIDE; }

}  // namespace kavu::tile_gate::core
