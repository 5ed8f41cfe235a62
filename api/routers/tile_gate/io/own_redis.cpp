#include "io/own_redis.hpp"

#include <pybind11/pybind11.h>

#include "binding/module_globals.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

namespace {

// The module's own Redis objects as the start-up made them, by weak
// reference: the module's namespace owns them, and a strong reference here
// would keep the cache, its class and their functions alive after the
// interpreter has cleared that namespace at exit.
PyObject* own_client = nullptr;
PyObject* own_cache = nullptr;
PyObject* own_cache_get = nullptr;
PyObject* own_cache_set = nullptr;

// True while `ref` refers to `current`; a referent that is gone matches nothing.
bool refers_to(PyObject* ref, const py::handle& current) {
    if (ref == nullptr) return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) throw py::error_already_set();
    Py_XDECREF(target);  // `current` holds it while it is compared
    return target != nullptr && target == current.ptr();
#else
    PyObject* target = PyWeakref_GET_OBJECT(ref);
    return target != Py_None && target == current.ptr();
#endif
}

void refer_weakly(PyObject*& ref, const py::handle& target) {
    PyObject* made = PyWeakref_NewRef(target.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    Py_XSETREF(ref, made);
}

}  // namespace

bool own_redis_path() {
    py::module_ m = module();
    py::object client = m.attr("redis_client");
    py::object cache = m.attr("cache");
    return refers_to(own_client, client) && refers_to(own_cache, cache) &&
           refers_to(own_cache_get, m.attr("safe_cache_get")) && refers_to(own_client, cache.attr("redis"));
}

bool own_cache_read() { return refers_to(own_cache_get, module().attr("safe_cache_get")); }

bool own_cache_write() { return refers_to(own_cache_set, module().attr("safe_cache_set")); }

void remember_own_redis() {
    py::module_ m = module();
    refer_weakly(own_client, m.attr("redis_client"));
    refer_weakly(own_cache, m.attr("cache"));
    refer_weakly(own_cache_get, m.attr("safe_cache_get"));
    refer_weakly(own_cache_set, m.attr("safe_cache_set"));
}

}  // namespace kavu::tile_gate
