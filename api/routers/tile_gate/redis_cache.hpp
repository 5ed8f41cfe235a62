// BinaryRedisCache, the namespaced bytes-in/bytes-out tile cache, and the
// guarded access to the module's instance (safe_cache_get / safe_cache_set).
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Defines the class BinaryRedisCache on the module and returns it.
py::object define_binary_redis_cache(py::module_& m);

// safe_cache_get and safe_cache_set, reading the module global `cache`.
void define_guarded_cache(py::module_& m);

// An endpoint's cache write: the module global safe_cache_set(key, value,
// ttl) allowed at most `timeout` seconds (the route's cache read bound). A
// write that outlives it is cancelled and dropped with the warning
// "Cache set failed for {key}: " (the time-out carries no text).
bridge::Coro bounded_cache_set(py::object key, py::object value, py::object ttl, double timeout);

}  // namespace kavu::tile_gate
