/*
 * Checks a bounding-box request, names its cache entry and writes the SQL of its tile, without any
 * I/O of its own. The result of bbox_simplifies has to go to both bbox_cache_key and bbox_mvt_sql,
 * or the key would describe another tile than the one drawn. The only shared state is the counter
 * of built statements.
 */
#include "core/bbox.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/mvt_sql.hpp"
#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

namespace {

// Each comparison with NaN is false, so callers negate this test instead of asking whether a value
// lies outside.
bool within(double lo, double v, double hi) { return lo <= v && v <= hi; }

// Relaxed order is enough: the number guards no other data.
std::atomic<std::uint64_t> statements_built{0};

}  // namespace

std::string bbox_too_large_detail() {
    return "Bounding box too large. Maximum area: " + pytext::float_repr(MAX_BBOX_AREA_WGS84) + " square degrees";
}

// Swapped corners only change a sign: minx 3, maxx 1 and a height of 0.5 give -1, and fabs makes
// it 1.
double calculate_bbox_area_degrees(double minx, double miny, double maxx, double maxy) {
    const double width = maxx - minx;
    const double height = maxy - miny;
    const double product = width * height;
    return std::fabs(product);
}

std::optional<HttpError> check_bbox_request(bool in_catalogue, std::string_view layer_name, std::int64_t srid,
                                            double minx, double miny, double maxx, double maxy,
                                            std::int64_t max_features) {
    if (!in_catalogue) return HttpError{404, layer_not_found_detail(layer_name)};
    if (srid != 4326 && srid != 3857) return HttpError{400, std::string(BBOX_UNSUPPORTED_SRID_DETAIL)};
    if (srid == 4326) {
        if (!(within(-180, minx, 180) && within(-180, maxx, 180)))
            return HttpError{400, std::string(BBOX_INVALID_LONGITUDE_DETAIL)};
        if (!(within(-90, miny, 90) && within(-90, maxy, 90)))
            return HttpError{400, std::string(BBOX_INVALID_LATITUDE_DETAIL)};
        // A box of 1.5 by 0.5 degrees has an area of 0.75 and passes; 2 by 1 is refused. An area
        // equal to the maximum passes.
        if (calculate_bbox_area_degrees(minx, miny, maxx, maxy) > MAX_BBOX_AREA_WGS84)
            return HttpError{400, bbox_too_large_detail()};
    }
    if (max_features < 0) return HttpError{400, std::string(BBOX_NEGATIVE_MAX_FEATURES_DETAIL)};
    return std::nullopt;
}

std::int64_t clamp_bbox_max_features(std::int64_t max_features) {
    return std::min<std::int64_t>(max_features, MAX_FEATURES_GLOBAL);
}

std::string bbox_cache_key(std::string_view layer_name, double min_x, double min_y, double max_x, double max_y,
                           std::int64_t max_features, bool simplify, bool simplified_geometry) {
    return bbox_cache_key(layer_name, min_x, min_y, max_x, max_y, pytext::int_str(max_features), simplify,
                          simplified_geometry);
}

std::string bbox_cache_key(std::string_view layer_name, double min_x, double min_y, double max_x, double max_y,
                           std::string_view max_features_text, bool simplify, bool simplified_geometry) {
    std::string key = "bbox:";
    key += layer_name;
    // Coordinates are written without decimals, so boxes that round to the same metres share one
    // entry.
    for (double v : {min_x, min_y, max_x, max_y}) {
        key += ':';
        key += pytext::format_fixed(v, 0);
    }
    key += ':';
    key += max_features_text;
    key += simplify ? ":True" : ":False";
    if (simplified_geometry) key += BBOX_SIMPLIFIED_MARK;
    return key;
}

bool bbox_simplifies(bool simplify, std::int64_t srid, double minx, double miny, double maxx, double maxy) {
    // A 4326 box of 0.2 by 0.1 degrees has 0.02 and is simplified; 0.1 by 0.05 has 0.005 and is
    // not.
    const double area = srid == 4326 ? calculate_bbox_area_degrees(minx, miny, maxx, maxy) : BBOX_SIMPLIFY_MIN_AREA;
    return simplify && area > BBOX_SIMPLIFY_MIN_AREA;
}

std::string bbox_mvt_sql(const Layer& layer, bool simplify_geometry) {
    statements_built.fetch_add(1, std::memory_order_relaxed);
    const std::string& geom = layer.geom_col;
    // Only the drawn geometry is simplified; the filter below works on the stored column, so the
    // flag does not change which features match.
    const std::string geom_expr =
        simplify_geometry ? "ST_SimplifyPreserveTopology(" + geom + ", " + std::to_string(BBOX_SIMPLIFY_TOLERANCE) + ")"
                          : geom;

    std::string sql;
    // The extent 4096 and the name mvt_geom occur here and again in the subquery, and both places
    // have to agree.
    sql += "\n    SELECT ST_AsMVT(mvt_data, '";
    sql += layer.name;
    sql += "', 4096, 'mvt_geom') AS mvt\n    FROM (\n        SELECT ";
    sql += property_list(layer);
    sql += ",\n            ";
    sql += layer.id_col;
    sql += " AS feature_id,\n            ST_AsMVTGeom(\n                ";
    sql += geom_expr;
    sql +=
        ",\n                ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857),\n"
        "                4096,\n"
        "                " +
        std::to_string(BBOX_MVT_BUFFER) +
        ",\n"
        "                true\n"
        "            ) AS mvt_geom\n"
        "        FROM ";
    sql += layer.table;
    sql += "\n        WHERE ";
    // The && test compares bounding boxes and can use a spatial index; ST_Intersects then checks
    // the exact shapes of what is left.
    sql += geom;
    sql += " && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)\n            AND ST_Intersects(";
    sql += geom;
    sql += ", ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))\n        ORDER BY ";
    // With more matches than the limit, this order decides which features are kept.
    sql += largest_first_order(layer);
    // Rows whose clipped geometry is NULL are dropped outside the subquery, after they have
    // counted towards the limit, so a tile may hold fewer features than the limit although more
    // matched.
    sql += "\n        LIMIT :max_features\n    ) AS mvt_data\n    WHERE mvt_data.mvt_geom IS NOT NULL\n    ";
    return sql;
}

std::uint64_t bbox_sql_builds() { return statements_built.load(std::memory_order_relaxed); }

}  // namespace kavu::tile_gate::core
