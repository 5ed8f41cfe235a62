// Module-level coroutine functions implemented in C++.
//
// `publish_async` binds a C++ coroutine function as a module attribute that
// Python tooling takes for an `async def` function: inspect and asyncio see a
// coroutine function, `inspect.signature` shows the declared parameters with
// their annotations and defaults (Depends(...), Query(...) included), and it
// carries __name__, __qualname__, __module__ and __doc__. FastAPI can then
// build its request parsing from it and awaits it on the event loop.
//
//   Coro get_item(std::string name, py::object db);
//   publish_async(m, "get_item", "Get one item.", &get_item,
//                 {param("name", py::str().get_type()),
//                  param("db", AsyncSession, Depends(get_db))});
#pragma once

#include "bridge/coroutine.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kavu::bridge {

struct Param {
    std::string name;
    py::object annotation;     // empty: no annotation
    py::object default_value;  // empty: required
};

inline Param param(std::string name, py::object annotation = {}, py::object default_value = {}) {
    return Param{std::move(name), std::move(annotation), std::move(default_value)};
}

// The implementation receives the bound arguments in parameter order, with
// defaults filled in.
using CoroImpl = std::function<Coro(std::vector<py::object>&)>;

py::object publish_async(py::module_& module, const char* name, const char* doc, std::vector<Param> params,
                         CoroImpl impl, py::object return_annotation = {});

// The same function object without binding it anywhere, e.g. for a method of
// a class (it binds to instances like a Python function; list `self` among
// the parameters). `qualname` defaults to `name`.
struct FunctionInfo {
    py::module_ module;
    std::string name;
    std::string qualname;
    const char* doc = nullptr;
};
py::object make_async_function(const FunctionInfo& info, std::vector<Param> params, CoroImpl impl,
                               py::object return_annotation = {});

namespace detail {

[[noreturn]] void raise_argument_type(const char* function, const Param& p, const py::handle& value);

template <class T>
T argument(const char* function, const Param& p, py::object& value) {
    if constexpr (std::is_same_v<T, py::object>) {
        return value;
    } else {
        try {
            return value.cast<T>();
        } catch (const py::cast_error&) {
            raise_argument_type(function, p, value);
        }
    }
}

}  // namespace detail

// Typed form: each bound value is converted to the C++ parameter type
// (py::object passes through), a TypeError naming the parameter otherwise.
template <class... Args>
CoroImpl typed_impl(std::string name, Coro (*fn)(Args...), const std::vector<Param>& params) {
    if (params.size() != sizeof...(Args)) throw std::logic_error("parameter list mismatch for " + name);
    return [fn, name, params](std::vector<py::object>& values) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(detail::argument<std::remove_cvref_t<Args>>(name.c_str(), params[I], values[I])...);
        }(std::index_sequence_for<Args...>{});
    };
}

template <class... Args>
py::object publish_async(py::module_& module, const char* name, const char* doc, Coro (*fn)(Args...),
                         std::vector<Param> params, py::object return_annotation = {}) {
    CoroImpl impl = typed_impl(name, fn, params);
    return publish_async(module, name, doc, std::move(params), std::move(impl), std::move(return_annotation));
}

template <class... Args>
py::object make_async_function(const FunctionInfo& info, Coro (*fn)(Args...), std::vector<Param> params,
                               py::object return_annotation = {}) {
    CoroImpl impl = typed_impl(info.name, fn, params);
    return make_async_function(info, std::move(params), std::move(impl), std::move(return_annotation));
}

}  // namespace kavu::bridge
