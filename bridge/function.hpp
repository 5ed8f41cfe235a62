// Module-level functions implemented in C++ that Python tooling takes for
// functions written in Python.
//
// `publish` binds a C++ function as a module attribute of the kind its
// return type says: a plain function (`def`), a coroutine function
// (`async def`, returns Coro) or an async generator function (`async def`
// with `yield`, returns AsyncGen). Whatever the kind, `inspect.signature`
// and `help()` show the declared parameters with their annotations and
// defaults (Depends(...), Query(...) included), keyword calls bind by those
// names, and the object carries __name__, __qualname__, __module__ and
// __doc__. inspect and asyncio tell the three kinds apart as they do for
// Python functions, so FastAPI builds its request parsing from a coroutine
// function and awaits it on the event loop, and asynccontextmanager takes
// an async generator function.
//
//   Coro get_item(std::string name, py::object db);
//   publish(m, "get_item", "Get one item.", &get_item,
//           {param("name", builtin("str")),
//            param("db", AsyncSession, Depends(get_db))});
#pragma once

#include "bridge/coroutine.hpp"

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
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

// What a call of the function gives, as the Python source would decide it.
enum class FunctionKind { Plain, Coroutine, AsyncGenerator };

// The implementation receives the bound arguments in parameter order, with
// defaults filled in.
using FunctionImpl = std::function<py::object(std::vector<py::object>&)>;

// Where the function lives and what it is called; `qualname` defaults to
// `name` (give "Class.method" for a method: the function binds to instances
// like a Python function, so list `self` among the parameters).
struct FunctionInfo {
    py::module_ module;
    std::string name;
    std::string qualname;
    const char* doc = nullptr;  // nullptr: no docstring (__doc__ is None)
};

py::object make_function(const FunctionInfo& info, FunctionKind kind, std::vector<Param> params, FunctionImpl impl,
                         py::object return_annotation = {});

// Annotations as the Python source writes them: a builtin type by name
// (`str`, `int`, ...), and a builtin generic such as `tuple[str, dict]`,
// which is that object where the interpreter subscripts builtins (3.9+) and
// its text before, as `from __future__ import annotations` leaves it.
py::object builtin_type(const char* name);
py::object generic_annotation(const char* builtin_name, std::initializer_list<py::object> arguments);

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

template <class R>
py::object to_object(R&& result) {
    if constexpr (PyObjectLike<R>)
        return std::forward<R>(result);
    else
        return py::cast(std::forward<R>(result));
}

template <class R>
constexpr FunctionKind kind_of() {
    if constexpr (std::is_same_v<R, Coro>) return FunctionKind::Coroutine;
    if constexpr (std::is_same_v<R, AsyncGen>) return FunctionKind::AsyncGenerator;
    return FunctionKind::Plain;
}

}  // namespace detail

// Typed form: each bound value is converted to the C++ parameter type
// (py::object passes through), a TypeError naming the parameter otherwise;
// the result is converted back (void gives None).
template <class R, class... Args>
FunctionImpl typed_impl(std::string name, R (*fn)(Args...), const std::vector<Param>& params) {
    if (params.size() != sizeof...(Args)) throw std::logic_error("parameter list mismatch for " + name);
    return [fn, name, params](std::vector<py::object>& values) -> py::object {
        return [&]<std::size_t... I>(std::index_sequence<I...>)->py::object {
            if constexpr (std::is_void_v<R>) {
                fn(detail::argument<std::remove_cvref_t<Args>>(name.c_str(), params[I], values[I])...);
                return py::none();
            } else {
                return detail::to_object(
                    fn(detail::argument<std::remove_cvref_t<Args>>(name.c_str(), params[I], values[I])...));
            }
        }
        (std::index_sequence_for<Args...>{});
    };
}

template <class R, class... Args>
py::object make_function(const FunctionInfo& info, R (*fn)(Args...), std::vector<Param> params,
                         py::object return_annotation = {}) {
    FunctionImpl impl = typed_impl(info.name, fn, params);
    return make_function(info, detail::kind_of<R>(), std::move(params), std::move(impl), std::move(return_annotation));
}

// Makes the function and binds it as the module attribute `name`.
template <class R, class... Args>
py::object publish(py::module_& module, const char* name, const char* doc, R (*fn)(Args...), std::vector<Param> params,
                   py::object return_annotation = {}) {
    py::object function =
        make_function(FunctionInfo{module, name, "", doc}, fn, std::move(params), std::move(return_annotation));
    module.attr(name) = function;
    return function;
}

// The same for a function that must be a coroutine function (an endpoint,
// a task): a C++ function that does not return Coro does not compile.
template <class... Args>
py::object publish_async(py::module_& module, const char* name, const char* doc, Coro (*fn)(Args...),
                         std::vector<Param> params, py::object return_annotation = {}) {
    return publish(module, name, doc, fn, std::move(params), std::move(return_annotation));
}

template <class... Args>
py::object make_async_function(const FunctionInfo& info, Coro (*fn)(Args...), std::vector<Param> params,
                               py::object return_annotation = {}) {
    return make_function(info, fn, std::move(params), std::move(return_annotation));
}

}  // namespace kavu::bridge
