// Cache invalidation. One procedure serves the three tasks and the endpoint:
// SCAN the keys that match the kind's pattern, UNLINK each page of them in
// the round trip that fetches the next page, count them, log the outcome.
// Each round trip is bounded. In a task a failing Redis costs an error line
// and a count of 0, never an exception; the endpoint answers 503 instead,
// and at once, without trying, while its worker knows Redis does not answer
// (redis_budget.hpp). A cancellation is not caught.
#include "endpoints/invalidation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/async_function.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/admin_token.hpp"
#include "core/bbox.hpp"
#include "core/cache_fence.hpp"
#include "core/docstring.hpp"
#include "core/invalidation.hpp"
#include "core/invalidation_area.hpp"
#include "core/tile_request.hpp"
#include "io/area_invalidation.hpp"
#include "io/cache_fence.hpp"
#include "io/redis_budget.hpp"
#include "io/redis_metrics.hpp"
#include "pytext/pytext.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;
using core::Invalidation;
using core::InvalidationScope;

namespace {

#if PY_VERSION_HEX >= 0x030D0000
constexpr bool COMPILER_CLEANS_DOCSTRINGS = true;
#else
constexpr bool COMPILER_CLEANS_DOCSTRINGS = false;
#endif

std::string docstring(std::string_view source) { return core::python_docstring(source, COMPILER_CLEANS_DOCSTRINGS); }

Invalidation describe(InvalidationScope scope, const py::object& subject) {
    return Invalidation{scope, scope == InvalidationScope::All ? std::string() : to_str(subject)};
}

// The awaitable allowed INVALIDATION_ROUND_TRIP_TIMEOUT (asyncio.TimeoutError
// after it), timed as one Redis step of `op`.
Coro bounded(py::object awaitable, metrics::Op op) {
    RedisTiming timing(op);
    try {
        py::object answer = co_await bridge::bounded_wait(std::move(awaitable), core::INVALIDATION_ROUND_TRIP_TIMEOUT);
        timing.answered();
        co_return answer;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) timing.failed(e.value());  // a cancellation is no failure of Redis
        throw;
    }
}

// SCAN MATCH `pattern` page by page; each page's keys go back exactly as the
// scan gave them to one UNLINK, pipelined with the SCAN of the next page.
// Returns how many keys the scan yielded (a key that Redis returns twice
// counts twice; UNLINK's reply is not read). Redis failures raise.
Coro scan_and_unlink(py::object client, py::str pattern) {
    py::int_ page_size(core::INVALIDATION_SCAN_COUNT);
    py::int_ end_of_scan(0);
    py::object first = co_await bounded(
        client.attr("scan")(end_of_scan, py::arg("match") = pattern, py::arg("count") = page_size), metrics::Op::Scan);
    py::tuple page = py::reinterpret_borrow<py::tuple>(first);
    std::int64_t yielded = 0;
    for (;;) {
        py::object cursor = page[0];
        py::list keys = py::reinterpret_borrow<py::list>(page[1]);
        yielded += static_cast<std::int64_t>(keys.size());
        const bool last_page = cursor.equal(end_of_scan);
        if (last_page && keys.size() == 0) break;
        py::object pipeline = client.attr("pipeline")(py::arg("transaction") = false);
        if (keys.size() > 0) pipeline.attr("unlink")(*keys);
        if (!last_page) pipeline.attr("scan")(cursor, py::arg("match") = pattern, py::arg("count") = page_size);
        py::object replies = co_await bounded(pipeline.attr("execute")(), metrics::Op::Delete);
        if (last_page) break;
        py::list replies_list = py::reinterpret_borrow<py::list>(replies);
        page = py::reinterpret_borrow<py::tuple>(replies_list[replies_list.size() - 1]);
    }
    co_return yielded;
}

// The catalogue's layer names, in its order.
std::vector<std::string> catalogue_layers() {
    std::vector<std::string> layers;
    for (py::handle name : names::LAYER_CONFIG().attr("keys")()) layers.push_back(to_str(name));
    return layers;
}

// The layers whose cached entries an invalidation of this kind may drop:
// their generations are bumped first, so that no miss that read the data
// before can store its tile after the keys are gone (cache_fence.hpp).
std::vector<std::string> layers_reached(const Invalidation& what) {
    switch (what.scope) {
        case InvalidationScope::Layer:
            return {what.subject};
        case InvalidationScope::Pattern:
            return core::layers_reached_by_pattern(what.subject, catalogue_layers());
        case InvalidationScope::All:
            break;
    }
    return catalogue_layers();
}

enum class OnFailure { CountZero, Raise };

// The procedure of the three tasks and the endpoint: scan and remove, log the
// outcome. On a Redis failure the error line is logged and the count is 0,
// or the exception goes on to the caller (the endpoint answers 503).
Coro run_invalidation(InvalidationScope scope, py::object subject, OnFailure on_failure) {
    const Invalidation what = describe(scope, subject);
    try {
        // The namespace is read now, not when the module was set up.
        const std::string ns = to_str(names::cache().attr("namespace"));
        py::object bumped = co_await bump_generations(layers_reached(what));
        py::object deleted_count =
            co_await scan_and_unlink(names::redis_client(), py::str(core::invalidation_match_pattern(ns, what)));
        log_info(core::invalidation_done_message(what, to_str(deleted_count)));
        count_invalidation(scope == InvalidationScope::Pattern ? metrics::InvalidationCause::Pattern
                                                               : metrics::InvalidationCause::Manual,
                           deleted_count.cast<long long>());
        co_return deleted_count;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // cancellation and exits pass
        log_error(core::invalidation_failed_message(what, to_str(e.value())));
        if (on_failure == OnFailure::Raise) throw;
    }
    co_return 0;
}

Coro invalidate_layer_cache_task(py::object layer_name) {
    return run_invalidation(InvalidationScope::Layer, std::move(layer_name), OnFailure::CountZero);
}

Coro invalidate_all_cache_task() { return run_invalidation(InvalidationScope::All, py::none(), OnFailure::CountZero); }

Coro invalidate_cache_by_pattern_task(py::object pattern) {
    return run_invalidation(InvalidationScope::Pattern, std::move(pattern), OnFailure::CountZero);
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
    log_debug(core::invalidation_scheduled_message(what));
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

// The host's envelope: api_router_response(api_response(data=..., message=...)).
py::object envelope(const py::dict& data, const std::string& message) {
    py::object answer = names::api_response()(py::arg("data") = data, py::arg("message") = message);
    return names::api_router_response()(answer);
}

// The endpoint's invalidation: a Redis failure is a 503, not a count of 0.
// With an area, only what it affects of the layer (area_invalidation.hpp).
Coro invalidate_or_refuse(InvalidationScope scope, py::object subject,
                          std::optional<core::Extent3857> area = std::nullopt) {
    const std::string unavailable(core::INVALIDATION_UNAVAILABLE_DETAIL);
    RedisBudget budget;
    if (!budget.admits()) raise_http(503, unavailable);
    py::object deleted_count, error;
    try {
        py::object counted;
        if (area) {
            std::vector<core::Extent3857> extents(1, *area);
            try {
                counted = co_await invalidate_extents(to_str(subject), std::move(extents));
                count_invalidation(metrics::InvalidationCause::Area, counted.cast<long long>());
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_error(core::invalidation_failed_message(describe(scope, subject), to_str(e.value())));
                throw;
            }
        } else {
            counted = co_await run_invalidation(scope, std::move(subject), OnFailure::Raise);
        }
        deleted_count = counted;
        budget.answered();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = e.value();  // its error line is logged already
    }
    if (error) {
        budget.failed(error);
        raise_http(503, unavailable);
    }
    co_return deleted_count;
}

// An optional query parameter as a number: absent for None (or for
// anything else a direct caller passes that is no number).
std::optional<double> given_number(const py::object& value) {
    if (value.is_none() || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) return std::nullopt;
    return py::float_(value).cast<double>();
}

Coro invalidate_cache_endpoint(py::object layer_name, py::object minx, py::object miny, py::object maxx,
                               py::object maxy, py::object srid) {
    core::AreaQuery area_query{given_number(minx), given_number(miny), given_number(maxx), given_number(maxy)};
    if (PyLong_Check(srid.ptr())) area_query.srid = clamped_int(srid, "srid");
    // "all" (exactly) is decided before the catalogue is consulted.
    if (layer_name.equal(py::str(std::string(core::INVALIDATE_ALL_NAME)))) {
        if (area_query.given()) raise_http(400, std::string(core::AREA_FOR_ALL_DETAIL));
        py::object deleted_count = co_await invalidate_or_refuse(InvalidationScope::All, py::none());
        py::dict data;
        data["deleted_count"] = deleted_count;
        co_return envelope(data, core::all_invalidated_message(to_str(deleted_count)));
    }
    const std::string layer = to_str(layer_name);
    if (!in_catalogue(layer_name))
        raise_http(404, core::invalidation_layer_not_found_detail(layer, catalogue_names_text()));
    std::optional<core::Extent3857> area;
    if (area_query.given()) {
        auto checked = core::invalidation_area(area_query);
        if (auto* refusal = std::get_if<core::HttpError>(&checked)) raise_http(*refusal);
        area = std::get<core::Extent3857>(checked);
    }
    py::object deleted_count = co_await invalidate_or_refuse(InvalidationScope::Layer, layer_name, area);
    py::dict data;
    data["layer"] = layer_name;
    data["deleted_count"] = deleted_count;
    co_return envelope(data, core::layer_invalidated_message(layer, to_str(deleted_count)));
}

// The route's dependency: with TILE_ADMIN_TOKEN set (read per request, so
// that the .env file and later changes count), only "Authorization: Bearer
// <token>" passes; 401 otherwise.
Coro require_admin_token(py::object request) {
    py::object token = names::os().attr("environ").attr("get")(std::string(core::ADMIN_TOKEN_SETTING), "");
    const std::string expected = to_str(token);
    if (!expected.empty()) {
        py::object given = request.attr("headers").attr("get")("authorization", "");
        if (!core::bearer_token_matches(to_str(given), expected)) {
            py::dict challenge;
            challenge["WWW-Authenticate"] = std::string(core::ADMIN_TOKEN_CHALLENGE);
            raise_http(401, std::string(core::ADMIN_TOKEN_MISSING_DETAIL), challenge);
        }
    }
    co_return py::none();
}

}  // namespace

void define_invalidation(py::module_& m) {
    py::object str_type = bridge::builtin_type("str"), int_type = bridge::builtin_type("int");
    m.attr(names::_invalidation_tasks.name) = py::set();

    bridge::publish_async(m, "_invalidate_layer_cache_task", core::INVALIDATE_LAYER_TASK_DOC.data(),
                          &invalidate_layer_cache_task, {param("layer_name", str_type)}, int_type);
    bridge::publish(m, "invalidate_layer_cache", docstring(core::INVALIDATE_LAYER_CACHE_DOC).c_str(),
                    &invalidate_layer_cache, {param("layer_name", str_type)});

    bridge::publish_async(m, "_invalidate_all_cache_task", core::INVALIDATE_ALL_TASK_DOC.data(),
                          &invalidate_all_cache_task, {}, int_type);
    bridge::publish(m, "invalidate_all_cache", docstring(core::INVALIDATE_ALL_CACHE_DOC).c_str(), &invalidate_all_cache,
                    {});

    bridge::publish_async(m, "_invalidate_cache_by_pattern_task", core::INVALIDATE_PATTERN_TASK_DOC.data(),
                          &invalidate_cache_by_pattern_task, {param("pattern", str_type)}, int_type);
    bridge::publish(m, "invalidate_cache_by_pattern", docstring(core::INVALIDATE_CACHE_BY_PATTERN_DOC).c_str(),
                    &invalidate_cache_by_pattern, {param("pattern", str_type)});
}

py::object publish_invalidate_cache_endpoint(py::module_& m) {
    static const std::string doc = docstring(core::INVALIDATE_CACHE_ENDPOINT_DOC);
    py::object str_type = bridge::builtin_type("str"), int_type = bridge::builtin_type("int");
    // Plain defaults, so that a direct call with the layer alone works as before.
    py::object optional_float = bridge::builtin_type("float");
    return bridge::publish_async(
        m, "invalidate_cache_endpoint", doc.c_str(), &invalidate_cache_endpoint,
        {param("layer_name", str_type), param("minx", optional_float, py::none()),
         param("miny", optional_float, py::none()), param("maxx", optional_float, py::none()),
         param("maxy", optional_float, py::none()), param("srid", int_type, py::int_(core::BBOX_DEFAULT_SRID))});
}

py::object publish_admin_token_check(py::module_& m) {
    py::object token = m.attr("os").attr("environ").attr("get")(std::string(core::ADMIN_TOKEN_SETTING), "");
    if (to_str(token).empty()) log_warning(std::string(core::ADMIN_TOKEN_UNSET_WARNING));
    bridge::FunctionInfo info{m, "require_admin_token", "require_admin_token",
                              "Refuse the request unless it carries the admin token (when one is set)."};
    return bridge::make_async_function(info, &require_admin_token, {param("request", m.attr("Request"))});
}

}  // namespace kavu::tile_gate
