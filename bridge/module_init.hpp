// The execution step (PEP 489) of a kavu extension module.
//
// pybind11's usual entry point wraps any start-up exception in
// ImportError("initialization failed"). A failing start-up step (a missing
// library or host module, int()'s ValueError for a bad setting) should leave
// the import with that very exception, which is what importers match on.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace kavu::bridge {

// Runs `init` on the module object; 0 on success, -1 with the error set.
inline int run_module_init(PyObject* module_object, void (*init)(pybind11::module_&)) {
    try {
        pybind11::module_ m = pybind11::reinterpret_borrow<pybind11::module_>(module_object);
        init(m);
        return 0;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace kavu::bridge
