// GET /gis/{layer_name}/tilejson.json: the TileJSON 3.0.0 document of a
// layer, also at /gis/{layer_name}/metadata.json, the file GDAL's MVT driver
// reads next to the zoom folders of a tileset ("MVT:http://.../gis/plots/14").
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Publishes get_layer_tilejson on the module and registers it on tileGate
// under both paths.
void register_layer_tilejson(py::module_& m);

}  // namespace kavu::tile_gate
