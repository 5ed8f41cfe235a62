// Python faces of the core's catalogue, zoom policy, query builder and tile
// arithmetic: LAYER_CONFIG and the plain functions around it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "core/tile_core.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// LAYER_CONFIG: a dict built from the core's catalogue, in its order.
py::dict make_layer_config();

// The zoom configuration record as the module hands it out (a new dict).
py::dict zoom_config_dict(const tiles::ZoomConfig& config);

// A Python int as int64, clamped: every threshold of the core is small, so
// clamping never changes a decision. TypeError for a non-int.
std::int64_t clamped_int(py::handle value, const char* what);

// get_zoom_config and generate_mvt_sql, the first two shared functions of the
// start-up, and validate_tile_coords, calculate_bbox_area_degrees, its last two.
void define_policy_functions(py::module_& m);
void define_tile_arithmetic(py::module_& m);

}  // namespace kavu::tile_gate
