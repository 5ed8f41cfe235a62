// C++20 coroutines that are Python coroutines.
//
// A function declared to return `kavu::bridge::Coro` is a C++ coroutine whose
// result, once called, is a Python object of type `kavu.coroutine`: it has
// send/throw/close/__await__ exactly like a native coroutine, so an asyncio
// Task, `await`, `asyncio.wait_for` and `asyncio.gather` drive it unchanged.
//
// Inside the body, `co_await` accepts any Python awaitable (a py::object
// holding a coroutine, a Future, anything with __await__) or another Coro,
// and yields its result as a py::object. A Python exception raised by the
// awaited object comes out of `co_await` as `py::error_already_set`, which
// keeps the Python exception for matching (`e.matches(...)`) and re-raising.
// A throw() from the event loop (cancellation, a wait_for time-out) goes into
// the awaitable being awaited first, as `yield from` does.
//
//   Coro fetch(py::object client, py::object key) {
//       py::object value = co_await client.attr("get")(key);
//       co_return value;
//   }
//
// Rules of the road (GCC 12 and the coroutine model):
//  * Bind every co_await result to a named local; never use it inside `?:`,
//    a brace initializer or an initializer_list (GCC 12 destroys it twice).
//  * No co_await inside a catch block: catch, remember, await afterwards.
//  * Parameters by value; no coroutine lambdas with captures.
//  * `co_return` needs a value: `co_return py::none();`.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavu::bridge {

namespace py = pybind11;

class Coro;
class AsyncGen;
struct PromiseBase;
struct CoroPromise;
struct AsyncGenPromise;

// A Python exception taken out of the interpreter's error indicator.
class PendingError {
public:
    PendingError() = default;
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { clear(); }

    // Takes the current error indicator (empty if none is set).
    void fetch() noexcept;
    // Makes the value an exception instance that carries the traceback.
    void normalize() noexcept;
    // Replaces the traceback (on the instance too, once normalised).
    void set_traceback(PyObject* traceback) noexcept;
    // Puts it back as the current error; this object is empty afterwards.
    void restore() noexcept;
    void clear() noexcept;
    explicit operator bool() const noexcept { return type_ != nullptr; }
    PyObject* value() const noexcept { return value_; }  // borrowed
    int traverse(visitproc visit, void* arg) const;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The awaiter behind every co_await on a Python object.
class Awaiter {
public:
    Awaiter(PromiseBase& promise, py::object awaitable) : promise_(promise), awaitable_(std::move(awaitable)) {}

    // Turns the awaitable into its iterator (TypeError for a non-awaitable
    // surfaces in the body as error_already_set).
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept;
    py::object await_resume();

private:
    PromiseBase& promise_;
    py::object awaitable_;
    py::object iterator_;
};

// The awaiter behind co_yield in an async generator: hands the value to the
// consumer's __anext__()/asend() and resumes with what it sends next.
class YieldAwaiter {
public:
    explicit YieldAwaiter(PromiseBase& promise) : promise_(promise) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume();

private:
    PromiseBase& promise_;
};

// The C++ face of a Python coroutine object.
class Coro {
public:
    using promise_type = CoroPromise;

    Coro() = default;
    explicit Coro(py::object coroutine) : object_(std::move(coroutine)) {}

    const py::object& object() const& noexcept { return object_; }
    py::object release() && noexcept { return std::move(object_); }
    explicit operator bool() const noexcept { return static_cast<bool>(object_); }

    // Sets __name__ and __qualname__, shown in reprs and asyncio's task names.
    Coro& named(py::str name, py::str qualname) &;
    Coro&& named(py::str name, py::str qualname) && { return std::move(named(std::move(name), std::move(qualname))); }

private:
    py::object object_;
};

template <class T>
concept PyObjectLike = std::derived_from<std::remove_cvref_t<T>, py::handle>;

// What both kinds of frame share: the hand-over slots between the frame and
// the Python-facing driver, and co_await of Python awaitables.
struct PromiseBase {
    // What the driver hands the awaiter when the frame resumes.
    PyObject* awaiting = nullptr;  // strong: iterator the frame is suspended on
    PyObject* sent = nullptr;      // strong: value co_await returns
    PendingError thrown;           // or the exception co_await raises
    PyObject* produced = nullptr;  // strong: value of a co_yield (async generators)
    // What the body left behind.
    PyObject* result = nullptr;  // strong: the co_return value
    std::exception_ptr error;    // an exception that left the body
    // Python objects among the coroutine's parameters: the frame's copies
    // of them are visited by the garbage collector, so that a cycle through
    // a suspended coroutine's arguments can be collected. (Other locals of a
    // frame are invisible to it; keep long-lived references in parameters.)
    std::vector<py::object*> held;

    PromiseBase() = default;
    // The compiler hands the promise the frame's own parameter copies.
    template <class... Args>
    explicit PromiseBase(Args&... args) {
        (remember(args), ...);
    }
    PromiseBase(const PromiseBase&) = delete;
    ~PromiseBase();

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <PyObjectLike T>
    Awaiter await_transform(T&& awaitable) {
        return Awaiter(*this, py::reinterpret_borrow<py::object>(awaitable));
    }
    Awaiter await_transform(Coro&& coro);
    Awaiter await_transform(Coro& coro);

    int traverse(visitproc visit, void* arg) const;
    void clear_references() noexcept;

private:
    template <class T>
    void remember(T& arg) {
        if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<T>> && !std::is_const_v<T>) held.push_back(&arg);
    }
};

struct CoroPromise : PromiseBase {
    using PromiseBase::PromiseBase;
    Coro get_return_object();

    template <class T>
    void return_value(T&& value) {
        py::object held_value;
        if constexpr (PyObjectLike<T>)
            held_value = py::reinterpret_borrow<py::object>(value);
        else
            held_value = py::cast(std::forward<T>(value));
        Py_XSETREF(result, held_value.release().ptr());
    }
};

// A C++ async generator: `co_yield value` hands a value to `async for` or
// __anext__(); co_await works as in Coro; it ends with `co_return;`.
class AsyncGen {
public:
    using promise_type = AsyncGenPromise;
    AsyncGen() = default;
    explicit AsyncGen(py::object generator) : object_(std::move(generator)) {}
    const py::object& object() const& noexcept { return object_; }
    py::object release() && noexcept { return std::move(object_); }
    AsyncGen& named(py::str name, py::str qualname) &;

private:
    py::object object_;
};

struct AsyncGenPromise : PromiseBase {
    using PromiseBase::PromiseBase;
    AsyncGen get_return_object();
    void return_void() noexcept {}

    template <class T>
    YieldAwaiter yield_value(T&& value) {
        py::object held_value;
        if constexpr (PyObjectLike<T>)
            held_value = py::reinterpret_borrow<py::object>(value);
        else
            held_value = py::cast(std::forward<T>(value));
        Py_XSETREF(produced, held_value.release().ptr());
        return YieldAwaiter(*this);
    }
};

inline Awaiter PromiseBase::await_transform(Coro&& coro) { return Awaiter(*this, std::move(coro).release()); }
inline Awaiter PromiseBase::await_transform(Coro& coro) { return Awaiter(*this, coro.object()); }

// Readies the bridge's types (install.cpp); the module entry of
// module_init.hpp calls it before the module's own start-up.
void install(py::module_& module);

// True for objects of the `kavu.coroutine` type of this module.
bool is_coro(py::handle object) noexcept;
bool is_async_gen(py::handle object) noexcept;

}  // namespace kavu::bridge

namespace pybind11::detail {

// Lets bound functions and methods return a Coro: Python gets the coroutine.
template <>
struct type_caster<kavu::bridge::Coro> {
    PYBIND11_TYPE_CASTER(kavu::bridge::Coro, const_name("Coroutine"));

    bool load(handle source, bool) {
        if (!kavu::bridge::is_coro(source)) return false;
        value = kavu::bridge::Coro(reinterpret_borrow<object>(source));
        return true;
    }
    static handle cast(kavu::bridge::Coro coro, return_value_policy, handle) {
        return std::move(coro).release().release();
    }
};

template <>
struct type_caster<kavu::bridge::AsyncGen> {
    PYBIND11_TYPE_CASTER(kavu::bridge::AsyncGen, const_name("AsyncGenerator"));

    bool load(handle source, bool) {
        if (!kavu::bridge::is_async_gen(source)) return false;
        value = kavu::bridge::AsyncGen(reinterpret_borrow<object>(source));
        return true;
    }
    static handle cast(kavu::bridge::AsyncGen gen, return_value_policy, handle) {
        return std::move(gen).release().release();
    }
};

}  // namespace pybind11::detail
