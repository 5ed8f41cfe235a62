// LAYER_CONFIG, the catalogue of record, as the C++ code reads it.
//
// Every function and route looks the dict up when it runs, so that a host
// that adds, changes or removes a layer is followed everywhere; the core's
// table is only the dict's content at import.  A record is turned into the
// core's plain values field by field, at the point where a Python module
// would read that field, and a malformed record fails there with the
// exception Python raises (KeyError for a missing key, TypeError from
// ", ".join for a non-str property, the comparison's TypeError for a
// min_zoom that is not a number, ...), never with a crash.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/catalogue.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// LAYER_CONFIG with the core's default catalogue, in its order.
py::dict make_layer_config();

// `layer_name in LAYER_CONFIG` (the `in` operator's own TypeError for an
// unhashable name).
bool in_catalogue(py::handle layer_name);

// LAYER_CONFIG[layer_name]
py::object catalogue_entry(py::handle layer_name);

// str(list(LAYER_CONFIG.keys())), e.g. "['plots', 'beacons']".
std::string catalogue_names_text();

// record.get("min_zoom", 0), the object itself (answers show it as stored).
py::object record_min_zoom(py::handle record);

// LAYER_CONFIG.get(layer_name, {}).get("min_zoom", 0)
py::object catalogue_min_zoom(py::handle layer_name);

// The record's fields the tile queries read, in the order they read them:
// record["table"], ["id_col"], ["geom_col"] (each as an f-string shows it)
// and ", ".join(record["properties"]) (a str per column).  `min_zoom` is
// the caller's reading of it: the bounding-box query never looks at it.
core::Layer tile_layer(py::handle layer_name, py::handle record, double min_zoom);

// `value.strip('"')` as text: the centroid query's reading of the table and
// geometry column (a str is stripped by the core; anything else raises what
// its `strip` raises).
std::string strippable_text(py::handle value);

}  // namespace kavu::tile_gate
