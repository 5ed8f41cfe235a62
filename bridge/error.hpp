// One translation of a C++ exception into the Python error it stands for,
// used wherever bridge code hands control back to the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace kavu::bridge {

// The Python exception behind `failure`: a py::error_already_set as it is;
// pybind11's exception types (py::value_error, ...) and the std::exception
// family as pybind11 translates them at a binding boundary (ValueError for
// std::invalid_argument, IndexError for std::out_of_range, RuntimeError for
// any other, ...).
pybind11::error_already_set as_python_error(const std::exception_ptr& failure);

// The same, set as the interpreter's current error.
void set_python_error(const std::exception_ptr& failure) noexcept;

}  // namespace kavu::bridge
