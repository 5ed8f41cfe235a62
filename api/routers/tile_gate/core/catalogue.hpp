// The layer record of the tile service, its default catalogue and the module
// constants.
//
// The catalogue of record is the Python module's `LAYER_CONFIG` dict, read
// when a function or route runs, so that a host that edits it is followed
// everywhere.  The table here is only its content at import (keys in the
// order of the vector, each record with the keys table, id_col, geom_col,
// properties, min_zoom in that order).  The functions of this library never
// look a layer up by name: they take the record, built by the caller from
// the dict's entry, as plain values.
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

namespace kavu::tile_gate::core {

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
    // Lowest zoom the layer is served at.  A number as Python compares it
    // (a record may hold a float); whole in every default record.
    double min_zoom = 0;

    bool operator==(const Layer&) const = default;
};

// The layer's property columns joined with ", " (the SELECT list of its tiles).
std::string property_list(const Layer& layer);

// The default content of LAYER_CONFIG, in catalogue order: plots, beacons,
// cadzones, districts, lgas.  The vector lives for the whole process.
const std::vector<Layer>& default_layer_catalogue();

// Whether a layer of `min_zoom` is listed as served at `zoom` when the XYZ
// endpoint suggests other layers: `min_zoom <= zoom`, compared as numbers.
bool listed_at_zoom(double min_zoom, std::int64_t zoom);

}  // namespace kavu::tile_gate::core
