// GET /gis/{layer_name}/{z}/{x}/{y}.pbf: one Mapbox Vector Tile of one layer.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "core/tile_plan.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Its path on tileGate.
inline constexpr const char* TILE_XYZ_PATH = "/{layer_name}/{z}/{x}/{y}.pbf";

// The plan of GET {layer_name}/{z}/{x}/{y} when it passes every check that
// can refuse it before its cache read (layer, coordinates, the layer's zoom
// range), else nullopt. Nothing logged or raised: the route meets the same
// refusal and answers it.
std::optional<core::TilePlan> planned_hit_candidate(py::handle layer_name, const core::TileAddress& address);

// The scope entry by which the fast lane hands a request on to the route
// after making its rate-limit count and cache read: the tuple
// (count or None, cached value or None) of count_and_read, whether the
// request's Redis budget is spent, and the lane's plan of the tile
// (handed_plan), so that the route neither converts nor plans it again.
inline constexpr const char* COUNTED_SCOPE_KEY = "kavu.tile_gate.counted";

// The plan as the hand-off carries it: a capsule that owns it.
py::capsule handed_plan(core::TilePlan plan);
// The plan out of the hand-off's capsule (moved: the entry is used once).
core::TilePlan take_handed_plan(py::handle capsule);

// Publishes get_tile_xyz on the module and registers it on tileGate.
void register_tile_xyz(py::module_& m);

}  // namespace kavu::tile_gate
