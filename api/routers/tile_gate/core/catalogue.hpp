// The layer catalogue of the tile service and its module constants.
//
// This table is the one source of truth for the layers: the Python module
// builds its `LAYER_CONFIG` dict from `layer_catalogue()` (keys in the order
// of the vector, each record with the keys table, id_col, geom_col,
// properties, min_zoom in that order) and every SQL builder of this library
// reads its identifiers from here.
//
// Integers that come from Python (zooms, coordinates, SRIDs) are taken as
// std::int64_t throughout.  A Python int outside that range can be clamped to
// it by the caller without changing any decision made here, because every
// threshold is small; only texts that echo such a value need the caller's own
// str() of it (see the string_view overloads where they exist).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tiles {

// Module constants (the Python attributes of the same names).
inline constexpr int DEFAULT_CENTROID_ZOOM = 16;
inline constexpr double MAX_BBOX_AREA_WGS84 = 1.0;  // square degrees
inline constexpr int MAX_FEATURES_GLOBAL = 15000;   // cap on features per tile
inline constexpr int CACHE_TTL_SHORT = 1800;        // seconds
inline constexpr int CACHE_TTL_LONG = 7200;         // seconds

// One layer record.  Every identifier carries its double quotes, ready to be
// placed into SQL text unchanged, e.g. table `"GIS"."PLOT"`, id_col `"ID"`.
struct Layer {
    std::string name;                     // catalogue key, e.g. "plots"
    std::string table;                    // schema-qualified quoted table
    std::string id_col;                   // quoted feature id column
    std::string geom_col;                 // quoted geometry column (EPSG:3857)
    std::vector<std::string> properties;  // quoted attribute columns, in order
    int min_zoom = 0;                     // lowest zoom the layer is served at

    bool operator==(const Layer&) const = default;
};

// The layer's property columns joined with ", " (the SELECT list of its tiles).
std::string property_list(const Layer& layer);

// All layers in catalogue order: plots, beacons, cadzones, districts, lgas.
// The vector lives for the whole process.
const std::vector<Layer>& layer_catalogue();

// The record named `name`, or nullptr when the name is not a catalogue key
// (exact, case-sensitive match).
const Layer* find_layer(std::string_view name);

// The catalogue keys in catalogue order.
std::vector<std::string> layer_names();

// Minimum zoom of `name`, 0 for a name missing from the catalogue.
int layer_min_zoom(std::string_view name);

// Names of the layers served at `zoom` (min_zoom <= zoom), in catalogue order;
// the XYZ endpoint suggests these when a layer is refused at a low zoom.
std::vector<std::string> layers_served_at(std::int64_t zoom);

}  // namespace kavu::tiles
