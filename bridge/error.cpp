// The translation follows the one pybind11 applies at a binding boundary
// for the exceptions this code raises (no module registers translators of
// its own), written on pybind11's public exception types.
#include "bridge/error.hpp"

#include <new>
#include <stdexcept>

namespace kavu::bridge {

void set_python_error(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const pybind11::builtin_exception& e) {  // py::value_error, py::key_error, ...
        e.set_error();
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

pybind11::error_already_set as_python_error(const std::exception_ptr& failure) {
    set_python_error(failure);
    return pybind11::error_already_set();
}

}  // namespace kavu::bridge
