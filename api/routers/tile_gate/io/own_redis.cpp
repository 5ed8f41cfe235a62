#include "io/own_redis.hpp"

#include <pybind11/pybind11.h>

#include "binding/module_globals.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

namespace {

// Kept for the process.
PyObject* own_client = nullptr;
PyObject* own_cache = nullptr;
PyObject* own_cache_get = nullptr;
PyObject* own_cache_set = nullptr;

}  // namespace

bool own_redis_path() {
    py::module_ m = module();
    py::object client = m.attr("redis_client");
    py::object cache = m.attr("cache");
    return client.ptr() == own_client && cache.ptr() == own_cache && m.attr("safe_cache_get").ptr() == own_cache_get &&
           cache.attr("redis").ptr() == own_client;
}

bool own_cache_read() { return module().attr("safe_cache_get").ptr() == own_cache_get; }

bool own_cache_write() { return module().attr("safe_cache_set").ptr() == own_cache_set; }

void remember_own_redis() {
    py::module_ m = module();
    own_client = m.attr("redis_client").ptr();
    own_cache = m.attr("cache").ptr();
    own_cache_get = m.attr("safe_cache_get").ptr();
    own_cache_set = m.attr("safe_cache_set").ptr();
    Py_INCREF(own_client);
    Py_INCREF(own_cache);
    Py_INCREF(own_cache_get);
    Py_INCREF(own_cache_set);
}

}  // namespace kavu::tile_gate
