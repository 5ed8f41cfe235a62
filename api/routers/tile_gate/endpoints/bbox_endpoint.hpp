// GET /gis/{layer_name}/bbox/: one Mapbox Vector Tile for any bounding box in
// EPSG:4326 or EPSG:3857.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Its path on tileGate.
inline constexpr const char* TILE_BBOX_PATH = "/{layer_name}/bbox/";

void register_tile_bbox(py::module_& m);

}  // namespace kavu::tile_gate
