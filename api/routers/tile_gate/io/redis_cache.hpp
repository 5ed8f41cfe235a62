// BinaryRedisCache, the namespaced bytes-in/bytes-out tile cache, and the
// guarded access to the module's instance (safe_cache_get / safe_cache_set).
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"
#include "io/redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Defines the class BinaryRedisCache on the module and returns it.
py::object define_binary_redis_cache(py::module_& m);

// safe_cache_get and safe_cache_set, reading the module global `cache`.
void define_guarded_cache(py::module_& m);

// An endpoint's cache read as safe_cache_get(key, timeout) makes it (None
// for a miss or a failure, with its warning), as a step of the request's
// Redis budget: None at once when the budget skips Redis. `timeout` None:
// the function's default bound.
bridge::Coro budgeted_cache_get(py::object key, py::object timeout, RedisBudget budget);

// An endpoint's cache write: as safe_cache_set(key, value, ttl), allowed at
// most `timeout` seconds (the route's cache read bound), as a step of the
// request's Redis budget (dropped at once when it skips Redis). A write that
// outlives the bound is cancelled and dropped with the warning
// "Cache set failed for {key}: " (the time-out carries no text).
bridge::Coro bounded_cache_set(py::object key, py::object value, py::object ttl, double timeout, RedisBudget budget);

}  // namespace kavu::tile_gate
