/*
 * set_python_error does the translating and leaves the result in the interpreter's error
 * indicator; as_python_error then takes it out again as a throwable object, so the indicator ends
 * clear.
 */
#include "bridge/error.hpp"

#include <pybind11/detail/exception_translation.h>

namespace kavu::bridge {

void set_python_error(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (...) {
        try {
            // pybind11 finds the failure through std::current_exception(), so this call must stay
            // inside the handler.
            pybind11::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "an unknown C++ exception reached Python");
        }
    }
}

pybind11::error_already_set as_python_error(const std::exception_ptr& failure) {
    set_python_error(failure);
    return pybind11::error_already_set();
}

}  // namespace kavu::bridge
