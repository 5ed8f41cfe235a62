// GET /gis/{layer_name}/{z}/{x}/{y}.pbf: one Mapbox Vector Tile of one layer.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Its path on tileGate.
inline constexpr const char* TILE_XYZ_PATH = "/{layer_name}/{z}/{x}/{y}.pbf";

// Publishes get_tile_xyz on the module and registers it on tileGate.
void register_tile_xyz(py::module_& m);

}  // namespace kavu::tile_gate
