// kavu._bridge_probe: small C++ coroutines that the Python tests drive
// through asyncio to check the bridge's protocol, errors and lifetimes.
// Built only for the test suite (KAVU_BUILD_PROBE).
#include "bridge/async_function.hpp"
#include "bridge/async_with.hpp"
#include "bridge/bounded_wait.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/module_init.hpp"

#include <stdexcept>

namespace py = pybind11;
using kavu::bridge::Coro;

namespace {

Coro await_value(py::object awaitable) {
    py::object result = co_await awaitable;
    co_return result;
}

// C++ awaits C++ awaits Python.
Coro chain(py::object awaitable, int depth) {
    if (depth <= 1) {
        py::object inner = co_await awaitable;
        co_return inner;
    }
    py::object outer = co_await chain(awaitable, depth - 1);
    co_return outer;
}

// Catches what the awaited object raised and reports it.
Coro catch_and_report(py::object awaitable) {
    try {
        py::object ignored = co_await awaitable;
        co_return py::make_tuple("returned", ignored);
    } catch (py::error_already_set& e) {
        py::object type = e.type();
        co_return py::make_tuple(type.attr("__name__"), py::str(e.value()));
    }
}

// Catches, then lets the same Python exception leave the coroutine.
Coro catch_and_reraise(py::object awaitable, py::list log) {
    try {
        py::object ignored = co_await awaitable;
        co_return ignored;
    } catch (py::error_already_set& e) {
        log.append(py::str(e.type().attr("__name__")));
        throw;
    }
}

Coro raise_cpp(std::string kind) {
    if (kind == "runtime") throw std::runtime_error("runtime failure in C++");
    if (kind == "invalid_argument") throw std::invalid_argument("bad argument in C++");
    if (kind == "value_error") throw py::value_error("value error from C++");
    if (kind == "key_error") throw py::key_error("missing");
    co_return py::none();
}

// On any failure of the await, awaits a cleanup step (as a database close
// does) and then re-raises; a co_await cannot stand in the catch block.
Coro cleanup_then_reraise(py::object awaitable, py::object cleanup, py::list log) {
    std::exception_ptr failure;
    try {
        py::object value = co_await awaitable;
        log.append("completed");
    } catch (py::error_already_set& e) {
        log.append(py::str(e.type().attr("__name__")));
        failure = std::current_exception();
    }
    py::object done = co_await cleanup();
    log.append("cleaned");
    if (failure) std::rethrow_exception(failure);
    co_return done;
}

// Swallows a cancellation and returns normally.
Coro swallow_cancel(py::object awaitable, py::object marker) {
    py::object cancelled_error = py::module_::import("asyncio").attr("CancelledError");
    try {
        py::object value = co_await awaitable;
        co_return value;
    } catch (py::error_already_set& e) {
        if (!e.matches(cancelled_error)) throw;
    }
    co_return marker;
}

// n awaits of factory(); returns how many completed.
Coro await_many(py::object factory, long n) {
    long count = 0;
    for (long i = 0; i < n; ++i) {
        py::object value = co_await factory();
        (void)value;
        ++count;
    }
    co_return count;
}

// Uses co_await results the way GCC 12 mishandled them in conditional
// expressions, but through named locals; the refcount test watches it.
Coro conditional_results(py::object first, py::object second, bool pick_first) {
    py::object a = co_await first;
    py::object b = co_await second;
    py::object chosen = pick_first ? a : b;
    co_return chosen;
}

// An async context manager written in C++.
struct Resource {
    py::list log;
    bool suppress;
};

Coro resource_enter(py::object self, py::object sleeper) {
    Resource& r = self.cast<Resource&>();
    py::object ignored = co_await sleeper;
    r.log.append("enter");
    co_return self;
}

Coro resource_exit(py::object self, py::object exc_type, py::object exc, py::object tb, py::object sleeper) {
    Resource& r = self.cast<Resource&>();
    py::object ignored = co_await sleeper;
    r.log.append(exc_type.is_none() ? py::str("exit") : py::str("exit:") + exc_type.attr("__name__"));
    co_return py::bool_(r.suppress);
}

// An async generator that awaits on both sides of its one yield, shaped
// like a transaction scope: commit after a normal exit, rollback and
// re-raise on an Exception, close always.
kavu::bridge::AsyncGen scope(py::object session) {
    py::object builtin_exception = py::module_::import("builtins").attr("Exception");
    std::exception_ptr failure;
    bool rollback = false;
    try {
        py::object ignored = co_yield session;
        py::object committed = co_await session.attr("commit")();
    } catch (py::error_already_set& e) {
        failure = std::current_exception();
        rollback = e.matches(builtin_exception);
    }
    if (rollback) {
        py::object rolled = co_await session.attr("rollback")();
    }
    py::object closed = co_await session.attr("close")();
    if (failure) std::rethrow_exception(failure);
}

kavu::bridge::AsyncGen count_up(long n, py::object sleeper) {
    for (long i = 0; i < n; ++i) {
        py::object pause = co_await sleeper();
        py::object sent = co_yield py::int_(i);
        if (!sent.is_none()) co_yield sent;
    }
}

// Yields again while being closed, which an async generator must not do.
kavu::bridge::AsyncGen yield_while_closing() {
    try {
        py::object ignored = co_yield py::int_(1);
    } catch (py::error_already_set&) {
    }
    py::object again = co_yield py::int_(2);
}

Coro echo_endpoint(std::string name, long count, py::object request) {
    py::module_ asyncio = py::module_::import("asyncio");
    py::object running = asyncio.attr("get_running_loop")();  // raises outside the loop thread
    py::object slept = co_await asyncio.attr("sleep")(0);
    py::dict out;
    out["name"] = name;
    out["count"] = count;
    out["on_loop"] = !running.is_none();
    out["has_request"] = !request.is_none();
    co_return out;
}

// The same entry point as the service's modules: the interpreter clears its
// namespace at exit, and with it the records of its functions.
void init_bridge_probe(py::module_& m) {
    kavu::bridge::install(m);
    m.def("await_value", &await_value);
    m.def("chain", &chain, py::arg("awaitable"), py::arg("depth") = 2);
    m.def("catch_and_report", &catch_and_report);
    m.def("catch_and_reraise", &catch_and_reraise);
    m.def("raise_cpp", &raise_cpp);
    m.def("cleanup_then_reraise", &cleanup_then_reraise);
    m.def("swallow_cancel", &swallow_cancel);
    m.def("await_many", &await_many);
    m.def("conditional_results", &conditional_results);

    m.def("count_up", &count_up);
    m.def("yield_while_closing", &yield_while_closing);
    m.def("bounded_wait", &kavu::bridge::bounded_wait, py::arg("awaitable"), py::arg("timeout"));
    m.def("async_with", &kavu::bridge::async_with, py::arg("manager"), py::arg("body"));
    {
        py::options options;
        options.disable_function_signatures();
        m.def("scope_gen", &scope, py::arg("session"), "Transaction-shaped scope.");
    }
    m.attr("scope") = py::module_::import("contextlib").attr("asynccontextmanager")(m.attr("scope_gen"));

    py::class_<Resource>(m, "Resource")
        .def(py::init([](py::list log, bool suppress, py::object sleeper) {
                 return Resource{std::move(log), suppress};
             }),
             py::arg("log"), py::arg("suppress") = false, py::arg("sleeper") = py::none())
        .def("__aenter__",
             [](py::object self) { return resource_enter(self, py::module_::import("asyncio").attr("sleep")(0)); })
        .def("__aexit__", [](py::object self, py::object t, py::object e, py::object tb) {
            return resource_exit(self, t, e, tb, py::module_::import("asyncio").attr("sleep")(0));
        });

    // An endpoint as the web framework sees it.
    py::module_ fastapi = py::module_::import("fastapi");
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object int_type = py::module_::import("builtins").attr("int");
    kavu::bridge::publish_async(
        m, "echo_endpoint", "Echo the parameters back.", &echo_endpoint,
        {kavu::bridge::param("name", str_type),
         kavu::bridge::param("count", int_type, fastapi.attr("Query")(3, py::arg("description") = "How many")),
         kavu::bridge::param("request", fastapi.attr("Request"), py::none())});
}

}  // namespace

KAVU_EXTENSION_MODULE(_bridge_probe, init_bridge_probe)
