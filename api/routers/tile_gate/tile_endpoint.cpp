// The XYZ tile endpoint, in the order of its checks: rate limit, layer (or a
// list of layers: a composite tile), coordinates, query text (a layer below
// its minimum zoom is an empty 204), cache, database under the zoom's
// time-out, cache write, answer.
//
// A request that none of the checks will refuse has its count and its cache
// read made in one Redis round trip (count_and_read), with the answers and
// log lines of the two steps; so does the fast lane, which hands a request
// it does not answer on with that round trip's result. A refused request
// sends only the count. Every Redis step is one of the request's budget
// (redis_budget.hpp): after one got no answer, the rest skip Redis.
#include "tile_endpoint.hpp"

#include <string>

#include "bridge/async_function.hpp"
#include "composite.hpp"
#include "core/tile_core.hpp"
#include "http.hpp"
#include "layer_config.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "policy_binding.hpp"
#include "rate_limit.hpp"
#include "redis_cache.hpp"
#include "transaction.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// The names of the layers whose record has `.get("min_zoom", 0) <= z`, in
// catalogue order.
py::list layers_listed_at(const py::object& z) {
    py::list names;
    const std::int64_t zoom = clamped_int(z, "z");
    for (py::handle item : names::LAYER_CONFIG().attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object min_zoom = record_min_zoom(pair[1]);
        if (core::listed_at_zoom(compared_number(min_zoom, min_zoom, z, Py_LE).as_real(), zoom)) names.append(pair[0]);
    }
    return names;
}

}  // namespace

// The refusals of one tile address as the core decides them: 404 for a layer
// the catalogue lacks, then 400 for coordinates outside the pyramid.
void require_known_tile(bool known_layer, const std::string& layer, const py::object& z, const py::object& x,
                        const py::object& y) {
    if (auto refusal = core::check_tile_request(known_layer, layer, clamped_int(z, "z"), clamped_int(x, "x"),
                                                clamped_int(y, "y"), to_str(z), to_str(x), to_str(y)))
        raise_http(*refusal);
}

void require_tile_coords(const py::object& z, const py::object& x, const py::object& y) {
    require_known_tile(true, std::string(), z, x, y);
}

std::optional<int> cache_read_ttl(const py::object& layer_name, const py::object& z, const py::object& x,
                                  const py::object& y) {
    try {
        if (!in_catalogue(layer_name)) return std::nullopt;
        if (!core::validate_tile_coords(clamped_int(z, "z"), clamped_int(x, "x"), clamped_int(y, "y")))
            return std::nullopt;
        return tile_query(layer_name, z).zoom_config.cache_ttl;
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {  // core::QueryError among them
    }
    // The steps one by one meet the same refusal and answer it.
    return std::nullopt;
}

Coro layer_tile(std::string layer, py::object z, py::object x, py::object y, py::object db, RedisBudget budget,
                py::object read) {
    const std::int64_t zi = clamped_int(z, "z");
    const std::string zs = to_str(z);
    const std::string tile_name = layer + "/" + zs + "/" + to_str(x) + "/" + to_str(y);
    auto part = [](py::object content, bool from_cache, int cache_ttl) {
        return py::make_tuple(std::move(content), from_cache, cache_ttl);
    };

    core::MvtQuery query;
    try {
        query = tile_query(py::str(layer), z);
    } catch (const core::QueryError& e) {
        log_info("Layer " + layer + " not available at zoom " + zs + ": " + e.what());
        if (zi <= core::SUGGESTION_MAX_ZOOM) {
            py::list available = layers_listed_at(z);
            if (!available.empty()) log_info("Try these layers at zoom " + zs + ": " + to_str(available));
        }
        co_return part(py::none(), false, 0);
    }
    const int cache_ttl = query.zoom_config.cache_ttl;

    const std::string cache_key = core::tile_cache_key(layer, zi, clamped_int(x, "x"), clamped_int(y, "y"));
    py::object cached = read;
    if (!cached) cached = co_await budgeted_cache_get(py::str(cache_key), py::none(), budget);
    if (PyObject_IsTrue(cached.ptr()) == 1) co_return part(cached, true, cache_ttl);

    py::object bbox = names::xyz_to_bbox_web_mercator()(z, x, y);
    py::dict params;
    params["min_x"] = bbox["minx"];
    params["min_y"] = bbox["miny"];
    params["max_x"] = bbox["maxx"];
    params["max_y"] = bbox["maxy"];
    const double timeout = core::xyz_query_timeout(zi);

    try {
        py::object tile = co_await query_in_transaction(db, query.sql, params, timeout, Take::ScalarOrNone);
        if (PyObject_IsTrue(tile.ptr()) == 1) {
            py::object stored = co_await bounded_cache_set(py::str(cache_key), tile, py::int_(cache_ttl),
                                                           core::route_timeouts().tile_cache, budget);
            co_return part(tile, false, cache_ttl);
        }
    } catch (py::error_already_set&) {
        // By now the transaction scope has rolled back and closed the session.
        raise_query_failure(std::current_exception(), core::xyz_query_failures(tile_name, zi));
    }

    log_info("Empty tile generated for " + tile_name + " - bbox: " + to_str(bbox));
    co_return part(py::none(), false, cache_ttl);
}

py::dict hit_headers(int cache_ttl) {
    py::dict headers;
    headers["Cache-Control"] = core::cache_control_value(cache_ttl);
    headers["X-Cache"] = "HIT";
    return headers;
}

namespace {

Coro get_tile_xyz(py::object layer_name, py::object z, py::object x, py::object y, py::object request, py::object db) {
    const std::string limit_detail(core::XYZ_RATE_LIMIT_DETAIL);
    py::object read;  // the cache's answer once it is read with the count
    RedisBudget budget;
    py::object handed_on = request.attr("scope").attr("pop")(COUNTED_SCOPE_KEY, py::none());
    if (!handed_on.is_none()) {
        if (PyObject_IsTrue(py::object(handed_on[py::int_(2)]).ptr()) == 1) budget.spend();
        refuse_over_limit(handed_on[py::int_(0)], core::XYZ_RATE_LIMIT, limit_detail);
        read = handed_on[py::int_(1)];
    } else {
        const std::string rate_key = core::xyz_rate_key(client_address(request));
        if (own_redis_path() && cache_read_ttl(layer_name, z, x, y)) {
            const std::string cache_key =
                core::tile_cache_key(to_str(layer_name), clamped_int(z, "z"), clamped_int(x, "x"), clamped_int(y, "y"));
            py::object counted =
                co_await count_and_read(rate_key, cache_key, core::route_timeouts().tile_cache, budget);
            refuse_over_limit(counted[py::int_(0)], core::XYZ_RATE_LIMIT, limit_detail);
            read = counted[py::int_(1)];
        } else {
            py::object limited = co_await enforce_rate_limit(rate_key, core::XYZ_RATE_LIMIT, limit_detail,
                                                             core::route_timeouts().tile_cache, budget);
        }
    }

    const std::string layer = to_str(layer_name);
    const bool known_layer = in_catalogue(layer_name);
    // A list of layers is one request: it was counted once above.
    if (!known_layer && core::names_layer_list(layer)) co_return co_await composite_tile(layer, z, x, y, db, budget);
    require_known_tile(known_layer, layer, z, x, y);

    py::object part = co_await layer_tile(layer, z, x, y, db, budget, read);
    py::object content = part[py::int_(0)];
    if (content.is_none()) co_return no_content();
    if (part[py::int_(1)].cast<bool>()) co_return tile_response(content, hit_headers(part[py::int_(2)].cast<int>()));
    co_return tile_response(content, py::dict());
}

}  // namespace

void register_tile_xyz(py::module_& m) {
    using bridge::param;
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");
    py::object fn =
        bridge::publish_async(m, "get_tile_xyz", "Serve vector tiles with proper zoom-out support.", &get_tile_xyz,
                              {param("layer_name", str_type), param("z", int_type), param("x", int_type),
                               param("y", int_type), param("request", m.attr("Request")),
                               param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    m.attr("tileGate")
        .attr("get")(TILE_XYZ_PATH, py::arg("response_class") = m.attr("Response"),
                     py::arg("responses") = openapi_responses(core::TILE_ANSWERS_XYZ))(fn);
}

}  // namespace kavu::tile_gate
