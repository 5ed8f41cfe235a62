// Pure pieces of the endpoints that describe layers: the centroid query and
// its answer texts, the tile URL, the per-layer endpoint paths and the fixed
// usage guide of the layer list.  (The zoom information table lives in
// core/zoom_policy.hpp.)
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/catalogue.hpp"
#include "core/zoom_policy.hpp"

namespace kavu::tile_gate::core {

// ---- Layer centroid ------------------------------------------------------------

inline constexpr double CENTROID_CACHE_READ_TIMEOUT = 2.0;                                   // seconds
inline constexpr double CENTROID_QUERY_TIMEOUT = 15.0;                                       // seconds
inline constexpr int CENTROID_CACHE_TTL = CACHE_TTL_LONG * 2;                                // 14400 seconds
inline constexpr std::string_view CENTROID_TIMEOUT_DETAIL = "Centroid calculation timeout";  // 408
// 500 on any other query failure: DATABASE_ERROR_DETAIL.

// Python's s.strip('"'): every double quote at either end removed, inner ones
// kept.  `"GIS"."PLOT"` -> `GIS"."PLOT`, `"GEOMETRY"` -> `GEOMETRY`.
std::string strip_double_quotes(std::string_view s);

// The centroid query of a layer from its record's table and geometry column
// texts: ST_EstimatedExtent of the two, stripped (each between single quotes), its centre in EPSG:4326
// as lat/lon and its corners as extent_minx, extent_miny, extent_maxx,
// extent_maxy; no row when no extent can be estimated.  No bind parameters.
std::string centroid_sql(std::string_view table, std::string_view geom_col);

// Message of the host's 404 answer when no extent or centre is found:
// "No valid geometry found for layer '{layer_name}'"
std::string no_valid_geometry_message(std::string_view layer_name);

// "/gis/{layer_name}/{z}/{x}/{y}.pbf" from the caller's plain text of the
// tile's z, x and y.
std::string tile_url(std::string_view layer_name, std::string_view z, std::string_view x, std::string_view y);

// ---- Layer list -------------------------------------------------------------------

// Paths of the four per-layer endpoints, each "/gis/" + layer name + a tail.
struct LayerEndpoints {
    std::string xyz;        // "/gis/{name}/{z}/{x}/{y}.pbf", braces literal (client template)
    std::string bbox;       // "/gis/{name}/bbox/"
    std::string info;       // "/gis/{name}/"
    std::string zoom_info;  // "/gis/{name}/zoom-info/"

    bool operator==(const LayerEndpoints&) const = default;
};
LayerEndpoints layer_endpoints(std::string_view layer_name);

// The "usage_guide" of the layer list, in order: world_zoom_1_4,
// country_zoom_5_7, regional_zoom_6_10, local_zoom_8_14, detail_zoom_12_20.
std::span<const TextEntry> layers_usage_guide();

}  // namespace kavu::tile_gate::core
