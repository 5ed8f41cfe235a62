// The entry point of a kavu extension module, on CPython's public API.
//
//   static void init_plots(pybind11::module_& m);
//   KAVU_EXTENSION_MODULE(plots, init_plots)
//
// defines PyInit_plots, which hands the import system a module definition
// with one execution step (PEP 489) that runs `init_plots` on the new module
// object, after readying the bridge's types (install). pybind11's own entry
// point would wrap any start-up exception in ImportError("initialization
// failed"); here a failing start-up step (a missing library or host module,
// int()'s ValueError for a bad setting) leaves the import with that very
// exception, which is what importers match on, and a C++ exception with the
// bridge's one translation (error.hpp). Both modules keep their namespace in a process-wide pointer, so they
// declare no support for sub-interpreters.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "bridge/coroutine.hpp"
#include "bridge/error.hpp"

namespace kavu::bridge {

using ModuleInit = void (*)(pybind11::module_&);

// Runs `init` on the module object; 0 on success, -1 with the error set.
inline int run_module_init(PyObject* module_object, ModuleInit init) {
    try {
        pybind11::module_ m = pybind11::reinterpret_borrow<pybind11::module_>(module_object);
        install(m);
        init(m);
        return 0;
    } catch (...) {
        set_python_error(std::current_exception());
    }
    return -1;
}

template <ModuleInit Init>
int execute_module(PyObject* module_object) {
    return run_module_init(module_object, Init);
}

// The definition behind one module's PyInit function, made once.
template <ModuleInit Init>
PyObject* module_definition(const char* name) {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(&execute_module<Init>)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
        {0, nullptr},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        name,     // m_name (the import system gives the full name)
        nullptr,  // m_doc, set by the init step
        0,        // m_size: no per-module state
        nullptr,  // m_methods
        slots,    // m_slots
        nullptr,  // m_traverse
        nullptr,  // m_clear
        nullptr,  // m_free
    };
    return PyModuleDef_Init(&definition);
}

}  // namespace kavu::bridge

// The exported PyInit_<name> symbol (CPython 3.8's PyMODINIT_FUNC does not
// yet make it visible when the build hides symbols by default).
#if defined(_WIN32)
#define KAVU_MODULE_EXPORT __declspec(dllexport)
#else
#define KAVU_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#define KAVU_EXTENSION_MODULE(name, init) \
    extern "C" KAVU_MODULE_EXPORT PyObject* PyInit_##name() { return ::kavu::bridge::module_definition<&init>(#name); }
