// A planned tile, in the order of its steps: the cache read with the
// layer's generation (unless the request made it with its rate-limit
// count), then on a miss the statement, its run under the zoom's time-out,
// and the cache write, fenced on that generation.
#include "endpoints/layer_tile.hpp"

#include <chrono>
#include <string>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/tracing.hpp"
#include "core/tile_core.hpp"
#include "io/cache_fence.hpp"
#include "io/redis_cache.hpp"
#include "io/transaction.hpp"
#include "metrics/recorder.hpp"

namespace kavu::tile_gate {

namespace {

// The names of the layers whose record has `.get("min_zoom", 0) <= z`, in
// catalogue order.
py::list layers_listed_at(std::int64_t zoom) {
    py::list names;
    for (py::handle item : names::LAYER_CONFIG().attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object min_zoom = record_min_zoom(pair[1]);
        // `min_zoom <= z` meets a value that is not a number with z on its right.
        const bool number = PyLong_Check(min_zoom.ptr()) || PyFloat_Check(min_zoom.ptr());
        const ComparedNumber compared = number ? compared_number(min_zoom, min_zoom, min_zoom, Py_LE)
                                               : compared_number(min_zoom, min_zoom, py::int_(zoom), Py_LE);
        if (core::listed_at_zoom(compared.as_real(), zoom)) names.append(pair[0]);
    }
    return names;
}

}  // namespace

void log_not_served(const core::TileRefusal& refusal, const core::TileAddress& address) {
    const std::string zs = pytext::int_str(address.z);
    log_info("Layer " + address.layer + " not available at zoom " + zs + ": " + refusal.reason);
    if (address.z <= core::SUGGESTION_MAX_ZOOM) {
        py::list available = layers_listed_at(address.z);
        if (!available.empty()) log_info("Try these layers at zoom " + zs + ": " + to_str(available));
    }
}

bridge::Coro layer_tile(core::TilePlan plan, py::object db, RedisBudget budget, py::object read) {
    auto part = [](py::object content, bool from_cache, int cache_ttl) {
        return py::make_tuple(std::move(content), from_cache, cache_ttl);
    };
    const int cache_ttl = plan.cache_ttl();
    py::str cache_key(plan.cache_key());
    py::object cached = read;
    if (!cached) {
        // The generation is read in the same round trip, before the statement runs.
        py::object fenced = co_await fenced_cache_read(cache_key, plan.address().layer, py::none(), budget);
        cached = fenced[py::int_(0)];
        plan.set_generation(read_generation(fenced[py::int_(1)]));
    }
    if (PyObject_IsTrue(cached.ptr()) == 1) co_return part(cached, true, cache_ttl);

    const core::TileAddress& address = plan.address();
    // The host's tile arithmetic takes Python ints.
    py::object bbox = names::xyz_to_bbox_web_mercator()(address.z, address.x, address.y);
    py::dict params;
    params["min_x"] = bbox["minx"];
    params["min_y"] = bbox["miny"];
    params["max_x"] = bbox["maxx"];
    params["max_y"] = bbox["maxy"];

    const auto started = std::chrono::steady_clock::now();
    bridge::Span span("kavu.tile_statement", {{"kavu.layer", py::str(address.layer)},
                                              {"kavu.z", py::int_(address.z)},
                                              {"kavu.x", py::int_(address.x)},
                                              {"kavu.y", py::int_(address.y)}});
    try {
        py::object tile = co_await query_in_transaction(db, plan.sql(), params, plan.timeout(), Take::ScalarOrNone);
        if (metrics::recording())
            metrics::observe(metrics::StatementDuration,
                             {metrics::layer_index(address.layer), metrics::zoom_band_index(address.z)},
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (PyObject_IsTrue(tile.ptr()) == 1) {
            py::object stored =
                co_await fenced_cache_set(cache_key, tile, py::int_(cache_ttl), core::route_timeouts().tile_cache,
                                          budget, plan.address().layer, plan.generation());
            co_return part(tile, false, cache_ttl);
        }
    } catch (py::error_already_set& e) {
        span.fail(e.value());
        // By now the transaction scope has rolled back and closed the session.
        raise_query_failure(std::current_exception(), plan.failures());
    }

    log_info("Empty tile generated for " + plan.tile_name() + " - bbox: " + to_str(bbox));
    co_return part(py::none(), false, cache_ttl);
}

}  // namespace kavu::tile_gate
