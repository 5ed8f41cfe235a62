// Python faces of the core's catalogue, zoom policy, query builder and tile
// arithmetic: LAYER_CONFIG and the plain functions around it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/tile_core.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// The zoom configuration record as the module hands it out (a new dict).
py::dict zoom_config_dict(const core::ZoomConfig& config);

// What a composite tile takes of each dense layer, {layer: [(up to zoom,
// features), ...]} (core::COMPOSITE_SHARES), for a page that says how
// thinned the layer it shows is.
py::dict composite_shares_dict();

// A Python int as int64, clamped: every threshold of the core is small, so
// clamping never changes a decision. TypeError for a non-int.
std::int64_t clamped_int(py::handle value, const char* what);

// A number as the comparison `left <op> right` that it takes part in sees it:
// an int (clamped as above) or a float.  For anything else the interpreter
// makes the comparison, so that its own TypeError is the one raised.
struct ComparedNumber {
    bool real = false;
    std::int64_t whole = 0;
    double value = 0.0;

    double as_real() const { return real ? value : static_cast<double>(whole); }
};
ComparedNumber compared_number(py::handle value, py::handle left, py::handle right, int op);

// generate_mvt_sql(layer_name, zoom) on LAYER_CONFIG as it is now; zoom may
// be None.  Refusals are core::QueryError (a ValueError for Python), with
// the zoom shown as str() gives it; a malformed record raises what Python
// raises while reading it.
core::MvtQuery tile_query(py::handle layer_name, py::handle zoom);

// The typed address of a tile route's arguments: z, x and y converted here,
// once per request (TypeError for a non-int).
core::TileAddress tile_address(std::string layer, py::handle z, py::handle x, py::handle y);

// core::plan_tile on LAYER_CONFIG as it is now, the record read as
// tile_query reads it: record.get("min_zoom", 0) compared with z, then the
// fields; a malformed record raises what Python raises there.
core::TilePlanOrRefusal plan_tile(py::handle layer_name, const core::TileAddress& address);

// get_zoom_config and generate_mvt_sql, the first two shared functions of the
// start-up, and validate_tile_coords, calculate_bbox_area_degrees, its last two.
void define_policy_functions(py::module_& m);
void define_tile_arithmetic(py::module_& m);

}  // namespace kavu::tile_gate
