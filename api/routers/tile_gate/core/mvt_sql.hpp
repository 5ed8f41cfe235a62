// The PostGIS query that renders one XYZ Mapbox Vector Tile of one layer.
//
// The text leaves the tile envelope open as four bind parameters, :min_x,
// :min_y, :max_x and :max_y (EPSG:3857 metres); everything else is written
// into the text from the layer record and the zoom policy.  The tile has one
// layer named after the catalogue key, extent 4096; each feature carries the
// layer's property columns plus `feature_id` (the record's id_col).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/catalogue.hpp"
#include "core/zoom_policy.hpp"

namespace kavu::tile_gate::core {

// The tile property that repeats the layer's id column beside its properties.
inline constexpr std::string_view FEATURE_ID_PROPERTY = "feature_id";

// Refusal of generate_mvt_sql.  Derives from std::invalid_argument, which
// pybind11 translates to ValueError with what() as the text.
class QueryError : public std::invalid_argument {
public:
    enum class Kind {
        UnknownLayer,       // "Unknown layer: {layer_name}"
        NotAvailableAtZoom  // "Layer {layer_name} not available at zoom level {zoom}"
    };
    QueryError(Kind kind, std::string layer_name, std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& layer_name() const noexcept { return layer_name_; }

private:
    Kind kind_;
    std::string layer_name_;
};

// "Unknown layer: " + layer_name
std::string unknown_layer_message(std::string_view layer_name);
// "Layer {layer_name} not available at zoom level {zoom}", zoom as Python's
// str() gives it: the number, or "None" when omitted.
std::string not_available_at_zoom_message(std::string_view layer_name, std::optional<std::int64_t> zoom);
// Same with the caller's own text of the zoom (for a Python int outside the
// int64 range, or any other object the caller was given).
std::string not_available_at_zoom_message(std::string_view layer_name, std::string_view zoom_text);

// The multiplier of the id scramble: 2^32 over the golden ratio, taken from
// 2^32 (0x61C88647, odd). Successive ids land spread over the 32-bit range,
// so any prefix of the scrambled order is an even sample of the ids.
inline constexpr std::int64_t ID_SCRAMBLE_FACTOR = 1640531527;

// "((({id_col}::bigint & 4294967295) * 1640531527) & 4294967295)": a fixed
// permutation of the (integer) ids in plain bigint arithmetic, the same on
// every PostgreSQL version and every run.
std::string id_scramble(const Layer& layer);

// "ST_Area({geom_col}) DESC, {id scramble}, {id_col}": the largest features
// first; among features of equal area (all beacons, rows of like plots) the
// scrambled id decides, so that a LIMIT keeps an even sample of the tile
// rather than a block of neighbouring ids, and the id settles ids that share
// their low 32 bits. The order is total, so a LIMIT keeps the same features
// whatever plan or heap order the database uses. Both tile queries (XYZ and
// bounding box) order by it.
std::string largest_first_order(const Layer& layer);

struct MvtQuery {
    std::string sql;
    ZoomConfig zoom_config;  // the policy's record for the effective zoom (uncapped limit)
};

// The policy's record that the tile query of a layer of `min_zoom` uses at
// `zoom` (nullopt = omitted), or nullopt when the layer is not served there.
// The policy is asked at the effective zoom `zoom or 10`: an omitted zoom or
// zoom 0 is asked as 10.
std::optional<ZoomConfig> mvt_zoom_config(std::optional<std::int64_t> zoom, double min_zoom);
// The same for a zoom given as a real number (0.0 counts as omitted).
std::optional<ZoomConfig> mvt_zoom_config_real(double zoom, double min_zoom);

// Builds the tile query of `layer` at `zoom` (nullopt = omitted).
//  * The zoom configuration is mvt_zoom_config(zoom, layer.min_zoom).
//  * The spatial filter is chosen on `zoom` as passed: zoom <= 6 (0 and
//    negatives included) uses the bounding-box operator `&&` alone; zoom > 6
//    or omitted adds the exact ST_Intersects test.
//  * The LIMIT is min(MAX_FEATURES_GLOBAL, feature_limit).
// Throws QueryError(NotAvailableAtZoom) when the policy does not serve the
// layer at the effective zoom.  Whether the name is a catalogue key is the
// caller's test (QueryError(UnknownLayer) is its refusal).
MvtQuery generate_mvt_sql(const Layer& layer, std::optional<std::int64_t> zoom = std::nullopt);

// The same at `zoom` with the LIMIT capped at `feature_cap` as well: the
// largest of the features the tile query keeps, in its order (a composite
// tile's share of a layer).
MvtQuery generate_mvt_sql_capped(const Layer& layer, std::int64_t zoom, int feature_cap);

// The same for a zoom given as a real number (compared as numbers are);
// `zoom_text` is the caller's own text of it for the refusal message.
MvtQuery generate_mvt_sql_real(const Layer& layer, double zoom, std::string_view zoom_text);

// Tile statements built since the process started (both functions above),
// so that a test can see that a cache hit builds none.
std::uint64_t mvt_sql_builds();

}  // namespace kavu::tile_gate::core
