// Readies one of the bridge's static Python types the first time a module
// asks for it; every type of the bridge is installed this one way.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::bridge {

// `fill` sets the type's slots; PyType_Ready then completes it. A type that
// failed to ready stays unready (tp_flags 0), and the error is raised.
template <class Fill>
void ready_type_once(PyTypeObject& type, Fill&& fill) {
    if (type.tp_flags != 0) return;
    fill(type);
    if (PyType_Ready(&type) < 0) {
        type.tp_flags = 0;
        throw pybind11::error_already_set();
    }
}

}  // namespace kavu::bridge
