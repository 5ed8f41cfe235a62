// The JSON endpoints that describe layers: zoom information, the layer list
// and a layer's centroid with a suggested tile.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

void register_layer_zoom_info(py::module_& m);    // GET /{layer_name}/zoom-info/
void register_available_layers(py::module_& m);   // GET /layers/
void register_central_tile_info(py::module_& m);  // GET /{layer_name}/

}  // namespace kavu::tile_gate
