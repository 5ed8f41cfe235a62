// One layer's tile through its plan: the single-layer path that the XYZ
// endpoint and the composite tile both take.
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"
#include "core/tile_plan.hpp"
#include "io/redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// The planned tile: the tuple (content, from_cache, cache_ttl), content None
// for an empty tile (logged as the endpoint logs it). The tile statement is
// built only on a cache miss, and a tile made afresh is written to the
// cache. Raises the endpoint's 408 and 500 answers. Its cache read and write
// are steps of the request's Redis `budget`. `read` is the cache's answer
// when the request's cache read was already made (fused with its rate-limit
// count); empty: read it here.
bridge::Coro layer_tile(core::TilePlan plan, py::object db, RedisBudget budget, py::object read = py::object());

// Logs a layer that is not served at the address's zoom as the endpoint
// does, with the layers listed there as a suggestion at low zooms.
void log_not_served(const core::TileRefusal& refusal, const core::TileAddress& address);

}  // namespace kavu::tile_gate
