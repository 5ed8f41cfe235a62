// Composite tiles: GET /gis/{layer1},{layer2},.../{z}/{x}/{y}.pbf, answered
// by the XYZ endpoint once it has counted the request.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bridge/coroutine.hpp"
#include "core/tile_plan.hpp"
#include "io/redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// The tile of the layers listed in `layer_list` (already known to hold the
// separator): the list's refusal (404 for an unknown layer, 400 for one
// listed twice), then the coordinates' 400, then each layer's tile in list
// order through the single-layer path (layer_tile.hpp), concatenated; 204
// when no layer has a tile. `address` names the list as its layer. The
// layers' cache reads and writes share the request's Redis `budget`; the
// answer is shaped for the request of `scope` (binding/tile_answer.hpp).
bridge::Coro composite_tile(core::TileAddress address, py::object db, RedisBudget budget, py::object scope);

}  // namespace kavu::tile_gate
