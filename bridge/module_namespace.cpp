/*
 * Gives C++ code the name lookup of Python module code. bind_module_namespace stores the module
 * and its dict in two file-level pointers, and later lookups read that dict afresh, turning a
 * missing name into a NameError or a search of the builtins. Binding must come first: until then
 * global() raises NameError for any name.
 */
#include "bridge/module_namespace.hpp"

namespace kavu::bridge {

namespace {

PyObject* bound_module_object = nullptr;  // strong, never released
PyObject* bound_dict = nullptr;           // borrowed from the module

[[noreturn]] void raise_name_error(const char* name) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// The bound module's entry `name`, borrowed; null when missing.
PyObject* lookup(const char* name) { return bound_dict ? PyDict_GetItemString(bound_dict, name) : nullptr; }

// The text is the sole argument, so a standard logger does no % formatting and "50%" stays as it
// is.
void log(const char* level, const std::string& text) { global("logger").attr(level)(py::str(text)); }

}  // namespace

void bind_module_namespace(py::module_& module) {
    Py_INCREF(module.ptr());
    bound_module_object = module.ptr();
    bound_dict = PyModule_GetDict(bound_module_object);
}

py::module_ bound_module() { return py::reinterpret_borrow<py::module_>(bound_module_object); }

py::object global(const char* name) {
    PyObject* value = lookup(name);
    if (!value) raise_name_error(name);
    return py::reinterpret_borrow<py::object>(value);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object global_or_builtin(const char* name) {
    // A module global hides the built-in of the same name.
    if (PyObject* value = lookup(name)) return py::reinterpret_borrow<py::object>(value);
    py::module_ builtins = py::module_::import("builtins");
    // Tested first so that a missing name raises NameError, not the AttributeError of attr().
    if (!PyObject_HasAttrString(builtins.ptr(), name)) raise_name_error(name);
    return builtins.attr(name);
}

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (PyObject_HasAttrString(mod.ptr(), name)) return mod.attr(name);
    // Modules built into the interpreter have no __file__.
    py::object file = py::getattr(mod, "__file__", py::none());
    const std::string where = file.is_none() ? std::string("unknown location") : to_str(file);
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, module, where.c_str());
    throw py::error_already_set();
}

std::string to_str(py::handle obj) { return utf8(py::str(obj)); }

std::string utf8(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();
    // Copies by size, so embedded null characters survive and the result outlives the Python str
    // that owns data.
    return std::string(data, static_cast<std::size_t>(size));
}

void log_debug(const std::string& text) { log("debug", text); }
void log_info(const std::string& text) { log("info", text); }
void log_warning(const std::string& text) { log("warning", text); }
void log_error(const std::string& text) { log("error", text); }

}  // namespace kavu::bridge
