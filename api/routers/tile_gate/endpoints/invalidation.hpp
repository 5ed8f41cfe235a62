// Cache invalidation: the three task coroutines that scan and delete, the
// three schedulers that start a task in the background, and the endpoint
// POST /gis/cache/invalidate/{layer_name}.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Binds _invalidate_layer_cache_task, invalidate_layer_cache,
// _invalidate_all_cache_task, invalidate_all_cache,
// _invalidate_cache_by_pattern_task and invalidate_cache_by_pattern (in that
// order) and the set of running background invalidations. Reads no other
// module global until they are called, so it may run before LAYER_CONFIG is
// bound.
void define_invalidation(py::module_& m);

// The invalidation route's dependency that checks the optional admin token
// TILE_ADMIN_TOKEN (not bound on the module). Logs the start-up warning once
// when the setting is absent.
py::object publish_admin_token_check(py::module_& m);

// Binds the endpoint coroutine invalidate_cache_endpoint on the module and
// returns it (registered on tileGate by the route table).
py::object publish_invalidate_cache_endpoint(py::module_& m);

}  // namespace kavu::tile_gate
