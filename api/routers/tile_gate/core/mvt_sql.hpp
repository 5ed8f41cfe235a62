// The PostGIS query that renders one XYZ Mapbox Vector Tile of one layer.
//
// The text leaves the tile envelope open as four bind parameters, :min_x,
// :min_y, :max_x and :max_y (EPSG:3857 metres); everything else is written
// into the text from the catalogue and the zoom policy.  The tile has one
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

namespace kavu::tiles {

// Refusal of generate_mvt_sql.  Derives from std::invalid_argument, which
// pybind11 translates to ValueError with what() as the text.
class QueryError : public std::invalid_argument {
public:
    enum class Kind {
        UnknownLayer,     // "Unknown layer: {layer_name}"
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
std::string not_available_at_zoom_message(std::string_view layer_name,
                                          std::optional<std::int64_t> zoom);
// Same with the caller's own text of the zoom (for a Python int outside the
// int64 range, or any other object the caller was given).
std::string not_available_at_zoom_message(std::string_view layer_name, std::string_view zoom_text);

// "ST_Area({geom_col}) DESC, {id_col}": the largest features first, and
// among features of equal area the id decides, so that a LIMIT keeps the
// same features whatever plan or heap order the database uses. Both tile
// queries (XYZ and bounding box) order by it.
std::string largest_first_order(const Layer& layer);

struct MvtQuery {
    std::string sql;
    ZoomConfig zoom_config;  // the policy's record for the effective zoom (uncapped limit)
};

// Builds the tile query for `layer_name` at `zoom` (nullopt = omitted).
//  * The zoom policy is asked at the effective zoom `zoom or 10`: an omitted
//    zoom or zoom 0 is asked as 10.
//  * The spatial filter is chosen on `zoom` as passed: zoom <= 6 (0 and
//    negatives included) uses the bounding-box operator `&&` alone; zoom > 6
//    or omitted adds the exact ST_Intersects test.
//  * The LIMIT is min(MAX_FEATURES_GLOBAL, feature_limit).
// Throws QueryError(UnknownLayer) for a name missing from the catalogue and
// QueryError(NotAvailableAtZoom) when the policy does not serve the layer at
// the effective zoom.
MvtQuery generate_mvt_sql(std::string_view layer_name, std::optional<std::int64_t> zoom = std::nullopt);

// The same for a zoom given as a real number (compared as numbers are;
// 0.0 counts as omitted for the policy); `zoom_text` is the caller's own
// text of it for the refusal message.
MvtQuery generate_mvt_sql_real(std::string_view layer_name, double zoom, std::string_view zoom_text);

}  // namespace kavu::tiles
