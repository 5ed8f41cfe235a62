// BinaryRedisCache, the namespaced bytes-in/bytes-out tile cache, and the
// guarded access to the module's instance (safe_cache_get / safe_cache_set).
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Defines the class BinaryRedisCache on the module and returns it.
py::object define_binary_redis_cache(py::module_& m);

// safe_cache_get and safe_cache_set, reading the module global `cache`.
void define_guarded_cache(py::module_& m);

}  // namespace kavu::tile_gate
