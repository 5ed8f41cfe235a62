#include "bridge/async_with.hpp"

#include <pybind11/detail/exception_translation.h>

namespace kavu::bridge {

namespace {

// The Python exception behind a C++ exception (a non-Python one is
// translated the way pybind11 translates it at a binding boundary).
py::error_already_set as_python_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        return e;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

}  // namespace

Coro async_with(py::object manager, py::object body) {
    py::object manager_type = py::type::of(manager);
    py::object aexit = manager_type.attr("__aexit__");
    py::object enter = manager_type.attr("__aenter__")(manager);
    std::exception_ptr enter_failure;
    try {
        py::object entered = co_await enter;
    } catch (...) {
        enter_failure = std::current_exception();
    }
    if (enter_failure) {
        body.attr("close")();
        std::rethrow_exception(enter_failure);
    }

    std::exception_ptr failure;
    py::object result;
    try {
        py::object value = co_await body;
        result = value;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        py::object ignored = co_await aexit(manager, py::none(), py::none(), py::none());
        co_return result;
    }
    py::error_already_set error = as_python_error(failure);
    py::object trace = error.trace();
    if (!trace) trace = py::none();
    py::object suppress = co_await aexit(manager, error.type(), error.value(), trace);
    if (!suppress.is_none() && PyObject_IsTrue(suppress.ptr()) == 1) co_return py::none();
    throw error;
}

}  // namespace kavu::bridge
