// GET /gis/health/: one bounded probe of the tile cache and the served layers.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Binds the endpoint coroutine health_check on the module and returns it
// (registered on tileGate by the route table).
py::object publish_health_check(py::module_& m);

// Publishes readiness_check on the module; returns it.
py::object publish_readiness_check(py::module_& m);

}  // namespace kavu::tile_gate
