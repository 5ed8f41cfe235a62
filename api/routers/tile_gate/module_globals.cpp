/*
 * Two process-wide pointers, set once by bind_module, serve every lookup here. That call has to
 * come before module(), global() or the log functions, because log() itself finds `logger` through
 * global().
 */
#include "module_globals.hpp"

namespace kavu::tile_gate {

namespace {
PyObject* the_module = nullptr;  // strong, never released
PyObject* the_dict = nullptr;    // borrowed from the module

void log(const char* level, const std::string& text) {
    global("logger").attr(level)(py::str(text));
}
}  // namespace

void bind_module(py::module_& m) {
    Py_INCREF(m.ptr());
    the_module = m.ptr();
    the_dict = PyModule_GetDict(the_module);
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(the_module); }

py::object global(const char* name) {
    // This lookup returns null without leaving an exception set, so the NameError has to be raised
    // by hand.
    PyObject* value = PyDict_GetItemString(the_dict, name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    // Taking a reference keeps the value alive even if the name is rebound while the caller still
    // uses it.
    return py::reinterpret_borrow<py::object>(value);
}

void log_debug(const std::string& text) { log("debug", text); }
void log_info(const std::string& text) { log("info", text); }
void log_warning(const std::string& text) { log("warning", text); }
void log_error(const std::string& text) { log("error", text); }

std::string to_str(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace kavu::tile_gate
