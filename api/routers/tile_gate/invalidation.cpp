// Cache invalidation. One procedure serves the three tasks: SCAN the keys
// that match the kind's pattern, DEL each one as the scan yields it, count
// them, log the outcome. A failing Redis costs an error line and a count of
// 0, never an exception; a cancellation is not caught.
#include "invalidation.hpp"

#include <cstdint>
#include <string>

#include "bridge/async_function.hpp"
#include "core/invalidation.hpp"
#include "core/docstring.hpp"
#include "core/tile_request.hpp"
#include "layer_config.hpp"
#include "pytext/pytext.hpp"
#include "module_globals.hpp"
#include "names.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;
using tiles::Invalidation;
using tiles::InvalidationScope;

namespace {

#if PY_VERSION_HEX >= 0x030D0000
constexpr bool COMPILER_CLEANS_DOCSTRINGS = true;
#else
constexpr bool COMPILER_CLEANS_DOCSTRINGS = false;
#endif

std::string docstring(std::string_view source) { return tiles::python_docstring(source, COMPILER_CLEANS_DOCSTRINGS); }

Invalidation describe(InvalidationScope scope, const py::object& subject) {
    return Invalidation{scope, scope == InvalidationScope::All ? std::string() : to_str(subject)};
}

Coro run_invalidation(InvalidationScope scope, py::object subject) {
    const Invalidation what = describe(scope, subject);
    try {
        // The namespace is read now, not when the module was set up.
        const std::string ns = to_str(names::cache().attr("namespace"));
        py::object client = names::redis_client();
        py::object keys = client.attr("scan_iter")(py::arg("match") = tiles::invalidation_match_pattern(ns, what),
                                                   py::arg("count") = tiles::INVALIDATION_SCAN_COUNT);
        py::object cursor = keys.attr("__aiter__")();
        std::int64_t deleted_count = 0;
        for (;;) {
            py::object key;
            bool scan_ended = false;
            try {
                py::object next = co_await cursor.attr("__anext__")();
                key = next;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_StopAsyncIteration)) throw;
                scan_ended = true;
            }
            if (scan_ended) break;
            // The key goes back exactly as the scan yielded it; DEL's reply
            // (0 for a key someone else removed meanwhile) is not read.
            py::object reply = co_await client.attr("delete")(key);
            ++deleted_count;
        }
        log_info(tiles::invalidation_done_message(what, pytext::int_str(deleted_count)));
        co_return deleted_count;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // cancellation and exits pass
        log_error(tiles::invalidation_failed_message(what, to_str(e.value())));
    }
    co_return 0;
}

Coro invalidate_layer_cache_task(py::object layer_name) {
    return run_invalidation(InvalidationScope::Layer, std::move(layer_name));
}

Coro invalidate_all_cache_task() { return run_invalidation(InvalidationScope::All, py::none()); }

Coro invalidate_cache_by_pattern_task(py::object pattern) {
    return run_invalidation(InvalidationScope::Pattern, std::move(pattern));
}

// asyncio.create_task(coroutine) on the running loop (its RuntimeError when
// there is none), held until done; then the debug line.
void schedule(py::object coroutine, const Invalidation& what) {
    py::object task;
    try {
        task = names::asyncio().attr("create_task")(coroutine);
    } catch (py::error_already_set&) {
        // Never started: close it so that it does not warn as never awaited.
        coroutine.attr("close")();
        throw;
    }
    py::object running = names::_invalidation_tasks();
    running.attr("add")(task);
    task.attr("add_done_callback")(running.attr("discard"));
    log_debug(tiles::invalidation_scheduled_message(what));
}

void invalidate_layer_cache(py::object layer_name) {
    py::object task = names::_invalidate_layer_cache_task()(layer_name);
    schedule(task, describe(InvalidationScope::Layer, layer_name));
}

void invalidate_all_cache() {
    py::object task = names::_invalidate_all_cache_task()();
    schedule(task, describe(InvalidationScope::All, py::none()));
}

void invalidate_cache_by_pattern(py::object pattern) {
    py::object task = names::_invalidate_cache_by_pattern_task()(pattern);
    schedule(task, describe(InvalidationScope::Pattern, pattern));
}

// Raises HTTPException(status_code=status, detail=detail).
[[noreturn]] void raise_http_exception(int status, const std::string& detail) {
    py::object error = names::HTTPException()(py::arg("status_code") = status, py::arg("detail") = detail);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The host's envelope: api_router_response(api_response(data=..., message=...)).
py::object envelope(const py::dict& data, const std::string& message) {
    py::object answer = names::api_response()(py::arg("data") = data, py::arg("message") = message);
    return names::api_router_response()(answer);
}

Coro invalidate_cache_endpoint(py::object layer_name) {
    // "all" (exactly) is decided before the catalogue is consulted.
    if (layer_name.equal(py::str(std::string(tiles::INVALIDATE_ALL_NAME)))) {
        py::object deleted_count = co_await names::_invalidate_all_cache_task()();
        py::dict data;
        data["deleted_count"] = deleted_count;
        co_return envelope(data, tiles::all_invalidated_message(to_str(deleted_count)));
    }
    const std::string layer = to_str(layer_name);
    if (!in_catalogue(layer_name))
        raise_http_exception(404, tiles::invalidation_layer_not_found_detail(layer, catalogue_names_text()));
    py::object deleted_count = co_await names::_invalidate_layer_cache_task()(layer_name);
    py::dict data;
    data["layer"] = layer_name;
    data["deleted_count"] = deleted_count;
    co_return envelope(data, tiles::layer_invalidated_message(layer, to_str(deleted_count)));
}

}  // namespace

void define_invalidation(py::module_& m) {
    py::object str_type = bridge::builtin_type("str"), int_type = bridge::builtin_type("int");
    m.attr(names::_invalidation_tasks.name) = py::set();

    bridge::publish_async(m, "_invalidate_layer_cache_task", tiles::INVALIDATE_LAYER_TASK_DOC.data(),
                          &invalidate_layer_cache_task, {param("layer_name", str_type)}, int_type);
    bridge::publish(m, "invalidate_layer_cache", docstring(tiles::INVALIDATE_LAYER_CACHE_DOC).c_str(),
                    &invalidate_layer_cache, {param("layer_name", str_type)});

    bridge::publish_async(m, "_invalidate_all_cache_task", tiles::INVALIDATE_ALL_TASK_DOC.data(),
                          &invalidate_all_cache_task, {}, int_type);
    bridge::publish(m, "invalidate_all_cache", docstring(tiles::INVALIDATE_ALL_CACHE_DOC).c_str(),
                    &invalidate_all_cache, {});

    bridge::publish_async(m, "_invalidate_cache_by_pattern_task", tiles::INVALIDATE_PATTERN_TASK_DOC.data(),
                          &invalidate_cache_by_pattern_task, {param("pattern", str_type)}, int_type);
    bridge::publish(m, "invalidate_cache_by_pattern", docstring(tiles::INVALIDATE_CACHE_BY_PATTERN_DOC).c_str(),
                    &invalidate_cache_by_pattern, {param("pattern", str_type)});
}

py::object publish_invalidate_cache_endpoint(py::module_& m) {
    static const std::string doc = docstring(tiles::INVALIDATE_CACHE_ENDPOINT_DOC);
    py::object str_type = py::module_::import("builtins").attr("str");
    return bridge::publish_async(m, "invalidate_cache_endpoint", doc.c_str(), &invalidate_cache_endpoint,
                                 {param("layer_name", str_type)});
}

}  // namespace kavu::tile_gate
