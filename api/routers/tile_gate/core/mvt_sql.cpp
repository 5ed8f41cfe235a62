/*
 * Writes the SQL text of a vector tile query for one layer, and the errors that refuse one. The
 * generate functions differ in zoom type, refusal text and cap; all go through build_mvt_query,
 * which asks the zoom policy first, then derives limit, geometry and filter and puts the text
 * together. Only the envelope's corners stay open, as bind parameters the caller has to supply.
 * The one shared state is an atomic count of the statements built.
 */
#include "core/mvt_sql.hpp"

#include <type_traits>

#include <algorithm>
#include <atomic>
#include <utility>

#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

namespace {

constexpr std::string_view ENVELOPE = "ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)";

std::atomic<std::uint64_t> statements_built{0};

}  // namespace

QueryError::QueryError(Kind kind, std::string layer_name, std::string message)
    : std::invalid_argument(std::move(message)), kind_(kind), layer_name_(std::move(layer_name)) {}

std::string unknown_layer_message(std::string_view layer_name) { return "Unknown layer: " + std::string(layer_name); }

std::string not_available_at_zoom_message(std::string_view layer_name, std::string_view zoom_text) {
    std::string out = "Layer ";
    out += layer_name;
    out += " not available at zoom level ";
    out += zoom_text;
    return out;
}

std::string not_available_at_zoom_message(std::string_view layer_name, std::optional<std::int64_t> zoom) {
    return not_available_at_zoom_message(layer_name, zoom ? pytext::int_str(*zoom) : "None");
}

// Id 1 gives 1640531527 and id 2 gives 3281063054; for id 3 the product is 4921594581, which the
// last mask brings down to 626627285.
std::string id_scramble(const Layer& layer) {
    // The low 32 bits of the id times an odd constant below 2^31, modulo 2^32:
    // the product stays under 2^63, so bigint never overflows, and the map is
    // one-to-one on 32-bit ids.
    return "(((" + layer.id_col + "::bigint & 4294967295) * " + std::to_string(ID_SCRAMBLE_FACTOR) + ") & 4294967295)";
}

std::string largest_first_order(const Layer& layer) {
    return "ST_Area(" + layer.geom_col + ") DESC, " + id_scramble(layer) + ", " + layer.id_col;
}

template <class Zoom>
std::optional<ZoomConfig> effective_zoom_config(std::optional<Zoom> zoom, double min_zoom) {
    // Zoom 0 and an omitted zoom both become 10, the way Python's "or" treats 0 and None; other
    // values, negative ones included, go to the policy as they are.
    const Zoom effective_zoom = (zoom && *zoom != 0) ? *zoom : Zoom(10);
    if constexpr (std::is_floating_point_v<Zoom>)
        return zoom_config_real(effective_zoom, min_zoom);
    else
        return zoom_config(effective_zoom, min_zoom);
}

std::optional<ZoomConfig> mvt_zoom_config(std::optional<std::int64_t> zoom, double min_zoom) {
    return effective_zoom_config(zoom, min_zoom);
}

std::optional<ZoomConfig> mvt_zoom_config_real(double zoom, double min_zoom) {
    return effective_zoom_config(std::optional<double>(zoom), min_zoom);
}

// The zoom has two roles: its effective value picks the configuration, its value as passed picks
// the spatial filter. So zoom 0 takes the configuration of 10 but the filter of the low zooms.
// zoom_text serves only the refusal.
template <class Zoom>
MvtQuery build_mvt_query(const Layer& layer, std::optional<Zoom> zoom, std::string_view zoom_text,
                         int feature_cap = MAX_FEATURES_GLOBAL) {
    const std::optional<ZoomConfig> config = effective_zoom_config(zoom, layer.min_zoom);
    if (!config)
        throw QueryError(QueryError::Kind::NotAvailableAtZoom, layer.name,
                         not_available_at_zoom_message(layer.name, zoom_text));

    // Stands after the refusal, so a zoom that is not served adds nothing. Relaxed order is
    // enough, as no other data depends on the number.
    statements_built.fetch_add(1, std::memory_order_relaxed);
    // The smallest of the three wins, so feature_cap can lower the policy's limit but not raise
    // it.
    const int feature_limit = std::min({MAX_FEATURES_GLOBAL, feature_cap, config->feature_limit});
    const std::string& geom = layer.geom_col;

    // Only the drawn geometry is simplified; filter and order use the plain column, so a spatial
    // index on it can serve the && test.
    std::string geom_expr = geom;
    if (config->tolerance > 0)
        geom_expr = "ST_SimplifyPreserveTopology(" + geom + ", " + std::to_string(config->tolerance) + ")";

    std::string spatial_filter;
    if (zoom && *zoom <= 6) {
        spatial_filter = geom + " && " + std::string(ENVELOPE);
    } else {
        spatial_filter = "\n        " + geom + " && " + std::string(ENVELOPE) + "\n        AND ST_Intersects(" + geom +
                         ", " + std::string(ENVELOPE) + ")" + "\n        ";
    }

    std::string sql;
    sql += "\n";
    sql += "    SELECT ST_AsMVT(mvt_data, '" + layer.name + "', 4096, 'mvt_geom') AS mvt\n";
    sql += "    FROM (\n";
    sql += "        SELECT " + property_list(layer) + ",\n";
    sql += "            " + layer.id_col + " AS " + std::string(FEATURE_ID_PROPERTY) + ",\n";
    sql += "            ST_AsMVTGeom(\n";
    sql += "                " + geom_expr + ",\n";
    sql += "                " + std::string(ENVELOPE) + ",\n";
    sql += "                4096,\n";
    sql += "                " + std::to_string(config->buffer) + ",\n";
    sql += "                true\n";
    sql += "            ) AS mvt_geom\n";
    sql += "        FROM " + layer.table + "\n";
    sql += "        WHERE " + spatial_filter + "\n";
    sql += "        ORDER BY " + largest_first_order(layer) + "\n";
    sql += "        LIMIT " + std::to_string(feature_limit) + "\n";
    sql += "    ) AS mvt_data\n";
    // ST_AsMVTGeom can return NULL for a feature, and this test runs after the inner LIMIT, so a
    // tile may hold fewer features than the limit.
    sql += "    WHERE mvt_data.mvt_geom IS NOT NULL;\n";
    sql += "    ";

    return MvtQuery{std::move(sql), *config};
}

MvtQuery generate_mvt_sql(const Layer& layer, std::optional<std::int64_t> zoom) {
    const std::string zoom_text = zoom ? pytext::int_str(*zoom) : std::string("None");
    return build_mvt_query(layer, zoom, zoom_text);
}

MvtQuery generate_mvt_sql_capped(const Layer& layer, std::int64_t zoom, int feature_cap) {
    return build_mvt_query(layer, std::optional<std::int64_t>(zoom), pytext::int_str(zoom), feature_cap);
}

MvtQuery generate_mvt_sql_real(const Layer& layer, double zoom, std::string_view zoom_text) {
    return build_mvt_query(layer, std::optional<double>(zoom), zoom_text);
}

std::uint64_t mvt_sql_builds() { return statements_built.load(std::memory_order_relaxed); }

}  // namespace kavu::tile_gate::core
