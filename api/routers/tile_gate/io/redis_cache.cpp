/*
 * Stores binary tiles in Redis under namespaced keys and guards endpoints against its failures.
 * BinaryRedisCache, a plain Python class put together here, builds the key and awaits its client,
 * letting errors through. safe_cache_get and safe_cache_set wrap the module's cache and turn
 * errors into a warning and None. budgeted_cache_get and bounded_cache_set first ask the request's
 * RedisBudget; when own_cache_read() or own_cache_write() holds they call the cache directly, so
 * that they see the real outcome and can report it, and otherwise they go through the module's
 * safe functions.
 */
#include "io/redis_cache.hpp"

#include <exception>
#include <string>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/async_function.hpp"
#include "bridge/bounded_wait.hpp"
#include "bridge/error.hpp"
#include "core/cache_keys.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_request.hpp"
#include "io/own_redis.hpp"
#include "io/redis_metrics.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

// "{namespace}:{key}": a str key is used unchanged, anything else goes
// through format(key, "") as an f-string would.
py::str make_key(py::handle self, py::handle key) {
    // A namespace that is no str goes through str(), so None gives the text "None"; likewise an
    // int key 5 gives "5".
    py::str ns = py::str(self.attr("namespace"));
    py::str text = py::isinstance<py::str>(key) ? py::reinterpret_borrow<py::str>(key)
                                                : py::reinterpret_steal<py::str>(PyObject_Format(key.ptr(), nullptr));
    if (!text) throw py::error_already_set();
    return py::str(core::namespaced_key(ns.cast<std::string>(), text.cast<std::string>()));
}

// The parameters are taken by value because the coroutine frame must own them while it is
// suspended. Errors of the client pass to the caller.
Coro cache_get(py::object self, py::object key) {
    py::object full_key = make_key(self, key);
    py::object value = co_await self.attr("redis").attr("get")(full_key);
    co_return value;
}

Coro cache_set(py::object self, py::object key, py::object value, py::object ttl) {
    py::object full_key = make_key(self, key);
    // The value and its expiry go in one SET, so no key is left without its ttl if the connection
    // breaks in between; ttl counts seconds, and the reply is dropped.
    py::object reply = co_await self.attr("redis").attr("set")(full_key, value, py::arg("ex") = ttl);
    co_return py::none();
}

Coro cache_delete(py::object self, py::object key) {
    py::object full_key = make_key(self, key);
    py::object reply = co_await self.attr("redis").attr("delete")(full_key);
    co_return py::none();
}

Coro safe_cache_get(py::object key, py::object timeout) {
    py::object timeout_error = names::asyncio().attr("TimeoutError");
    try {
        py::object pending = names::cache().attr("get")(key);
        // At the time-out wait_for cancels the pending read and raises TimeoutError, which the
        // handler below turns into None; a timeout of None waits without limit.
        py::object value = co_await names::asyncio().attr("wait_for")(pending, py::arg("timeout") = timeout);
        co_return value;
    } catch (py::error_already_set& e) {
        // A cancellation of the caller is a BaseException: it passes.
        if (!e.matches(timeout_error) && !e.matches(PyExc_Exception)) throw;
        log_warning("Cache get failed for " + to_str(key) + ": " + to_str(e.value()));
    }
    co_return py::none();
}

Coro safe_cache_set(py::object key, py::object value, py::object ttl) {
    try {
        py::object stored = co_await names::cache().attr("set")(key, value, py::arg("ttl") = ttl);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_warning("Cache set failed for " + to_str(key) + ": " + to_str(e.value()));
    }
    co_return py::none();
}

}  // namespace

Coro budgeted_cache_get(py::object key, py::object timeout, RedisBudget budget) {
    if (!budget.admits()) co_return py::none();
    py::object seconds = timeout.is_none() ? py::object(py::float_(core::route_timeouts().tile_cache)) : timeout;
    const double bound = seconds.cast<double>();
    if (!own_cache_read()) {
        // This path reports nothing to the budget: the called function may return None for a miss
        // and a failure alike. With no timeout given, the argument is left out so that the
        // function's own default applies.
        py::object read = timeout.is_none() ? names::safe_cache_get()(key)
                                            : names::safe_cache_get()(key, py::arg("timeout") = seconds);
        py::object value = co_await read;
        co_return value;
    }
    py::object asyncio = names::asyncio();
    py::object error;
    RedisTiming timing(metrics::Op::Get);
    try {
        py::object pending = names::cache().attr("get")(key);
        py::object value = co_await bridge::bounded_wait(pending, bound);
        // A miss counts as an answer too: Redis replied, though with None.
        budget.answered();
        timing.answered();
        co_return value;
    } catch (py::error_already_set& e) {
        // A cancellation of the request is rethrown here and reaches neither the budget nor the
        // failure count, since it says nothing about Redis.
        if (!e.matches(asyncio.attr("TimeoutError")) && !e.matches(PyExc_Exception)) throw;
        log_warning("Cache get failed for " + to_str(key) + ": " + to_str(e.value()));
        error = e.value();
        timing.failed(error);
    }
    budget.failed(error);
    co_return py::none();
}

Coro bounded_cache_set(py::object key, py::object value, py::object ttl, double timeout, RedisBudget budget) {
    if (!budget.admits()) co_return py::none();
    py::object asyncio = names::asyncio();
    const bool own = own_cache_write();
    py::object error;
    RedisTiming timing(metrics::Op::Set);
    try {
        py::object writing = own ? names::cache().attr("set")(key, value, py::arg("ttl") = ttl)
                                 : names::safe_cache_set()(key, value, ttl);
        py::object stored = co_await bridge::bounded_wait(writing, timeout);
        // A normal return of safe_cache_set may hide a failure, so just the direct write counts as
        // proof that Redis answered.
        if (own) budget.answered();
        timing.answered();
    } catch (py::error_already_set& e) {
        // A host's safe_cache_set catches its own failures: only the bound is ours.
        if (!e.matches(asyncio.attr("TimeoutError")) && !(own && e.matches(PyExc_Exception))) throw;
        log_warning("Cache set failed for " + to_str(key) + ": " + to_str(e.value()));
        // Left empty for a host's function, so its time-out is logged and measured but not
        // reported to the budget.
        if (own) error = e.value();
        timing.failed(e.value());
    }
    // Tests for a held object, not for Python truth.
    if (error) budget.failed(error);
    co_return py::none();
}

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The two plain methods are C functions: pybind11 would take a function
// named __init__ for a constructor of one of its own classes.
PyObject* cache_init(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"self", "redis_client", "namespace", nullptr};
    // The parser leaves ns untouched when the argument is omitted, so it must start as null; the
    // two required pointers are set whenever parsing succeeds.
    PyObject *self, *client, *ns = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:__init__", const_cast<char**>(keywords), &self, &client, &ns))
        return nullptr;
    try {
        py::object ns_value = ns != nullptr ? py::reinterpret_borrow<py::object>(ns)
                                            : py::object(py::str(std::string(core::DEFAULT_CACHE_NAMESPACE)));
        if (PyObject_SetAttrString(self, "redis", client) < 0) return nullptr;
        if (PyObject_SetAttrString(self, "namespace", ns_value.ptr()) < 0) return nullptr;
    } catch (...) {  // no C++ exception may leave through the interpreter's C frames
        bridge::set_python_error(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* cache_make_key(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"self", "key", nullptr};
    PyObject *self, *key;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_make_key", const_cast<char**>(keywords), &self, &key))
        return nullptr;
    try {
        return make_key(self, key).release().ptr();
    } catch (...) {  // a key that is no UTF-8 text among them (pybind11's cast_error)
        bridge::set_python_error(std::current_exception());
        return nullptr;
    }
}

// PyCFunction_New keeps a pointer to this definition, so it must outlive the function object: a
// local one would dangle. The double cast is needed because a METH_KEYWORDS function has a third
// parameter that PyCFunction lacks.
PyMethodDef init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_init)),
                        METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef make_key_def = {"_make_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_make_key)),
                            METH_VARARGS | METH_KEYWORDS, "Create namespaced key."};

// A C function as a plain class's method (bound to the instance).
py::object instance_method(PyMethodDef* def) {
    // A builtin function does not bind to an instance by itself; without the wrapper self would be
    // missing from the arguments.
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
    if (!function) throw py::error_already_set();
    PyObject* m = PyInstanceMethod_New(function.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace

py::object define_binary_redis_cache(py::module_& m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "BinaryRedisCache";
    body["__doc__"] = "Simple Redis cache for binary MVT tiles without UTF-8 decoding.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calling type() gives an ordinary Python class, so instances have a __dict__ in which
    // cache_init can store redis and namespace.
    py::object cls = type("BinaryRedisCache", py::make_tuple(builtin("object")), body);

    // Assigning __init__ to the finished class also updates its type slot, so that calling the
    // class runs cache_init.
    cls.attr("__init__") = instance_method(&init_def);
    cls.attr("_make_key") = instance_method(&make_key_def);

    auto method = [&](const char* name, const char* doc) {
        return bridge::FunctionInfo{m, name, std::string("BinaryRedisCache.") + name, doc};
    };
    py::str s_str("str");
    cls.attr("get") = bridge::make_async_function(method("get", "Get binary data from cache."), &cache_get,
                                                  {param("self"), param("key", s_str)}, py::str("Optional[bytes]"));
    cls.attr("set") = bridge::make_async_function(method("set", "Set binary data in cache with TTL."), &cache_set,
                                                  {param("self"), param("key", s_str), param("value", py::str("bytes")),
                                                   param("ttl", py::str("int"), py::int_(3600))});
    cls.attr("delete") = bridge::make_async_function(method("delete", "Delete key from cache."), &cache_delete,
                                                     {param("self"), param("key", s_str)});
    m.attr("BinaryRedisCache") = cls;
    return cls;
}

void define_guarded_cache(py::module_& m) {
    py::object optional_bytes = py::module_::import("typing").attr("Optional")[builtin("bytes")];
    // The default timeout is read once, when this runs; budgeted_cache_get reads the setting at
    // each call instead.
    bridge::publish_async(m, "safe_cache_get", "Safely get from cache with timeout.", &safe_cache_get,
                          {param("key", builtin("str")),
                           param("timeout", builtin("float"), py::float_(core::route_timeouts().tile_cache))},
                          optional_bytes);
    bridge::publish_async(
        m, "safe_cache_set", "Safely set cache value.", &safe_cache_set,
        {param("key", builtin("str")), param("value", builtin("bytes")), param("ttl", builtin("int"))});
}

}  // namespace kavu::tile_gate
