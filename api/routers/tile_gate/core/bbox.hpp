// Bounding-box tile endpoint: request checks, the reprojection query, the
// cache key and the tile query.
//
// Order of work in the endpoint (the binding does the I/O in between):
//   rate limit (BBOX_RATE_LIMIT per client and second, key bbox_rate_key)
//   -> check_bbox_request -> clamp_bbox_max_features
//   -> for SRID 4326: run BBOX_TRANSFORM_SQL to get the working box in 3857
//   -> bbox_simplifies (on the *input* box)
//   -> bbox_cache_key of the working box -> cache read
//   -> bbox_mvt_sql -> tile query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalogue.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

inline constexpr std::int64_t BBOX_DEFAULT_SRID = 4326;
inline constexpr std::int64_t BBOX_DEFAULT_MAX_FEATURES = 5000;
inline constexpr int BBOX_RATE_LIMIT = 20;
inline constexpr std::string_view BBOX_RATE_LIMIT_DETAIL = "Too many bbox requests.";
inline constexpr double BBOX_CACHE_READ_TIMEOUT = 2.0;  // seconds
inline constexpr double BBOX_QUERY_TIMEOUT = 20.0;      // seconds, tile statement only
inline constexpr int BBOX_SIMPLIFY_TOLERANCE = 50;      // metres of Web Mercator
inline constexpr double BBOX_SIMPLIFY_MIN_AREA = 0.01;  // square degrees, exclusive
inline constexpr int BBOX_MVT_BUFFER = 32;

inline constexpr std::string_view BBOX_UNSUPPORTED_SRID_DETAIL =
    "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported";
inline constexpr std::string_view BBOX_INVALID_LONGITUDE_DETAIL = "Invalid longitude values";
inline constexpr std::string_view BBOX_INVALID_LATITUDE_DETAIL = "Invalid latitude values";
inline constexpr std::string_view BBOX_TRANSFORM_ERROR_DETAIL = "Invalid coordinate transformation";        // 400
inline constexpr std::string_view BBOX_TIMEOUT_DETAIL = "Query timeout";                                    // 408
inline constexpr std::string_view BBOX_NEGATIVE_MAX_FEATURES_DETAIL = "max_features must not be negative";  // 400
// 500 on any other tile query failure: INTERNAL_ERROR_DETAIL.

// "Bounding box too large. Maximum area: 1.0 square degrees" (the constant
// MAX_BBOX_AREA_WGS84 as Python's str() writes a float).
std::string bbox_too_large_detail();

// abs((maxx - minx) * (maxy - miny)) in double precision, evaluated in that
// order; the corners may come in any order.
double calculate_bbox_area_degrees(double minx, double miny, double maxx, double maxy);

// The checks after the rate limit, first failure wins:
//   layer not in the catalogue (the caller's test of LAYER_CONFIG, passed as
//   `in_catalogue`)                        404 layer_not_found_detail
//   srid neither 4326 nor 3857             400 BBOX_UNSUPPORTED_SRID_DETAIL
//   4326 only: minx or maxx outside [-180, 180]  400 BBOX_INVALID_LONGITUDE_DETAIL
//              miny or maxy outside [-90, 90]    400 BBOX_INVALID_LATITUDE_DETAIL
//              area > MAX_BBOX_AREA_WGS84        400 bbox_too_large_detail()
//   max_features < 0                       400 BBOX_NEGATIVE_MAX_FEATURES_DETAIL
// A NaN coordinate fails its range test; for 3857 no coordinate is checked.
// A negative limit is the client's mistake, not the database's "LIMIT must
// not be negative"; zero and any positive limit pass (clamped later).
std::optional<HttpError> check_bbox_request(bool in_catalogue, std::string_view layer_name, std::int64_t srid,
                                            double minx, double miny, double maxx, double maxy,
                                            std::int64_t max_features);

// min(max_features, MAX_FEATURES_GLOBAL); no lower bound.
std::int64_t clamp_bbox_max_features(std::int64_t max_features);

// Reprojection of the input box to EPSG:3857.  Bind parameters :x1, :y1,
// :x2, :y2, :input_srid; one row with the columns min_x, min_y, max_x, max_y.
inline constexpr std::string_view BBOX_TRANSFORM_SQL =
    "\n"
    "            SELECT \n"
    "                ST_XMin(bbox_3857) as min_x, ST_YMin(bbox_3857) as min_y,\n"
    "                ST_XMax(bbox_3857) as max_x, ST_YMax(bbox_3857) as max_y\n"
    "            FROM (\n"
    "                SELECT ST_Transform(\n"
    "                    ST_MakeEnvelope(:x1, :y1, :x2, :y2, :input_srid), 3857\n"
    "                ) as bbox_3857\n"
    "            ) as sub\n"
    "        ";

// "bbox:{layer}:{min_x:.0f}:{min_y:.0f}:{max_x:.0f}:{max_y:.0f}:{max_features}:{True|False}"
// from the working box in 3857 metres, the clamped limit and the request's
// simplify flag, followed by BBOX_SIMPLIFIED_MARK when the tile query
// simplifies the geometries. The flag alone does not say so: a 3857 box or a
// small 4326 box with the flag on is drawn raw, and may have the same
// working box as a simplified 4326 request; without the mark one would be
// answered with the other's tile.
inline constexpr std::string_view BBOX_SIMPLIFIED_MARK = ":simplified";
std::string bbox_cache_key(std::string_view layer_name, double min_x, double min_y, double max_x, double max_y,
                           std::int64_t max_features, bool simplify, bool simplified_geometry);
// Same with the caller's own decimal text of the limit (a Python int may lie
// outside the int64 range).
std::string bbox_cache_key(std::string_view layer_name, double min_x, double min_y, double max_x, double max_y,
                           std::string_view max_features_text, bool simplify, bool simplified_geometry);

// Whether the tile query simplifies geometries: `simplify` and an area above
// BBOX_SIMPLIFY_MIN_AREA, where the area is that of the input box for SRID
// 4326 and exactly BBOX_SIMPLIFY_MIN_AREA otherwise (so 3857 boxes never are).
bool bbox_simplifies(bool simplify, std::int64_t srid, double minx, double miny, double maxx, double maxy);

// The tile query of the working box.  Bind parameters :min_x, :min_y, :max_x,
// :max_y (3857) and :max_features; geometries simplified with tolerance
// BBOX_SIMPLIFY_TOLERANCE when `simplify_geometry`; buffer 32, extent 4096,
// the MVT layer named after layer.name.
std::string bbox_mvt_sql(const Layer& layer, bool simplify_geometry);

// Bounding-box tile statements built since the process started, so that a
// test can see that a cache hit builds none.
std::uint64_t bbox_sql_builds();

}  // namespace kavu::tile_gate::core
