/*
 * Runs a Python awaitable inside an asynchronous context manager from a C++ coroutine: both
 * special methods are looked up on the manager's type before entering, then enter, body and exit
 * are awaited in turn, and a failure of the body is carried as an exception_ptr to the exit call.
 */
#include "bridge/async_with.hpp"

#include "bridge/error.hpp"

namespace kavu::bridge {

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
        // Kept for after the handler, since C++ forbids co_await inside a catch block and
        // __aexit__ has to be awaited.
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
    // The truth of __aexit__'s answer decides; an error of bool() replaces
    // the one in flight, as in the interpreter.
    const int suppressed = PyObject_IsTrue(suppress.ptr());
    if (suppressed < 0) throw py::error_already_set();
    if (suppressed == 1) co_return py::none();
    throw error;
}

}  // namespace kavu::bridge
