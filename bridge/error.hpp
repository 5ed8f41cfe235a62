// One translation of a C++ exception into the Python error it stands for,
// used wherever bridge code hands control back to the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace kavu::bridge {

// The Python exception behind `failure`: a py::error_already_set as it is;
// any other C++ exception translated as pybind11 translates it at a binding
// boundary (registered translators, then std::exception types), and a
// SystemError for one nothing translates.
pybind11::error_already_set as_python_error(const std::exception_ptr& failure);

// The same, set as the interpreter's current error.
void set_python_error(const std::exception_ptr& failure) noexcept;

}  // namespace kavu::bridge
