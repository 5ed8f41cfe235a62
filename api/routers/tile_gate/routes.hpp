// Registration of the handlers on the router tileGate. The framework tries
// routes in registration order and takes the first full match, so the order
// of the route table matters: the fixed paths "/layers/" and "/health/" go in
// before the one-segment pattern "/{layer_name}/".
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// POST "/cache/invalidate/{layer_name}": invalidate_cache_endpoint.
void register_invalidate_cache_endpoint(py::module_& m);

// GET "/health/": health_check.
void register_health_check(py::module_& m);

// The routes of this file, in route-table order.
void register_routes(py::module_& m);

}  // namespace kavu::tile_gate
