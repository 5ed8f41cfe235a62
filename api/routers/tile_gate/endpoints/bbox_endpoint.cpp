// The bounding-box endpoint, in the order of its checks: rate limit, layer,
// SRID, coordinates and area (4326), the working box in 3857 (reprojected by
// the database for 4326, under the tile query's time-out), cache, tile query
// under its time-out, cache write.
//
// A 3857 request that no check will refuse has a working box without the
// database: its count and cache read are one Redis round trip
// (count_and_read). A 4326 request needs the database between the two, so
// it makes them one after the other. All of them are steps of the request's
// Redis budget (redis_budget.hpp).
#include "endpoints/bbox_endpoint.hpp"

#include <exception>
#include <optional>
#include <string>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/async_function.hpp"
#include "core/tile_core.hpp"
#include "io/cache_fence.hpp"
#include "io/own_redis.hpp"
#include "io/rate_limit.hpp"
#include "io/redis_cache.hpp"
#include "io/transaction.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

py::dict tile_headers(const char* cache_state) {
    py::dict headers;
    headers["Cache-Control"] = core::cache_control_value(core::CACHE_TTL_SHORT);
    headers["X-Cache"] = cache_state;
    return headers;
}

// min(max_features, MAX_FEATURES_GLOBAL) on the Python int itself: a limit
// outside the int64 range reaches the key and the database as sent.
py::object capped_max_features(const py::object& max_features_arg) {
    py::object cap = py::int_(core::MAX_FEATURES_GLOBAL);
    return max_features_arg < cap ? max_features_arg : cap;
}

std::string working_cache_key(const std::string& layer, const double (&box)[4], const py::object& max_features,
                              bool simplify, bool simplified) {
    return core::bbox_cache_key(layer, box[0], box[1], box[2], box[3], to_str(max_features), simplify, simplified);
}

// The cache key of a 3857 request that passes every check, else nullopt.
// Pure: nothing logged or raised (the steps meet any refusal themselves).
std::optional<std::string> early_cache_key(const py::object& layer_name, double minx, double miny, double maxx,
                                           double maxy, const py::object& srid_arg, const py::object& max_features_arg,
                                           const py::object& simplify_arg) {
    try {
        const std::string layer = to_str(layer_name);
        const std::int64_t srid = clamped_int(srid_arg, "srid");
        const std::int64_t feature_limit = clamped_int(max_features_arg, "max_features");
        if (srid != 3857 ||
            core::check_bbox_request(in_catalogue(layer_name), layer, srid, minx, miny, maxx, maxy, feature_limit))
            return std::nullopt;
        const double box[4] = {minx, miny, maxx, maxy};
        const bool simplify = PyObject_IsTrue(simplify_arg.ptr()) == 1;
        return working_cache_key(layer, box, capped_max_features(max_features_arg), simplify,
                                 core::bbox_simplifies(simplify, srid, minx, miny, maxx, maxy));
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

Coro get_tile_bbox(py::object layer_name, double minx, double miny, double maxx, double maxy, py::object srid_arg,
                   py::object max_features_arg, py::object simplify_arg, py::object request, py::object db) {
    py::object read;            // the cache's answer once it is read with the count
    ReadGeneration generation;  // the layer's, read with the cache entry
    RedisBudget budget;
    // The cache key of a 3857 box worked out before the count; the working
    // box is the input box, so it is the key of the cache write too.
    std::optional<std::string> fused_key;
    if (PyObject_IsTrue(request.ptr()) == 1) {
        const std::string rate_key = core::bbox_rate_key(client_address(request));
        const std::string detail(core::BBOX_RATE_LIMIT_DETAIL);
        if (own_redis_path())
            fused_key = early_cache_key(layer_name, minx, miny, maxx, maxy, srid_arg, max_features_arg, simplify_arg);
        if (fused_key) {
            py::object counted =
                co_await count_and_read(rate_key, *fused_key, core::route_timeouts().bbox_cache, budget,
                                        /*log_count_failure=*/false, layer_generation_key(to_str(layer_name)));
            refuse_over_limit(counted[py::int_(0)], core::BBOX_RATE_LIMIT, detail, /*retry_after=*/false);
            read = counted[py::int_(1)];
            generation = read_generation(counted[py::int_(2)]);
        } else {
            py::object limited = co_await enforce_rate_limit(rate_key, core::BBOX_RATE_LIMIT, detail,
                                                             core::route_timeouts().bbox_cache, budget,
                                                             /*log_failure=*/false, /*retry_after=*/false);
        }
    }
    const std::string layer = to_str(layer_name);
    const std::int64_t srid = clamped_int(srid_arg, "srid");
    // A limit outside the int64 range is clamped for the check only.
    const std::int64_t feature_limit = clamped_int(max_features_arg, "max_features");  // an int, or TypeError
    if (auto refusal =
            core::check_bbox_request(in_catalogue(layer_name), layer, srid, minx, miny, maxx, maxy, feature_limit))
        raise_http(*refusal);
    py::object max_features = capped_max_features(max_features_arg);
    const bool simplify = PyObject_IsTrue(simplify_arg.ptr()) == 1;

    double box[4] = {minx, miny, maxx, maxy};
    if (srid != 3857) {
        // Only the transformation's own refusal (or no usable row) is the
        // client's 400; a database that fails or does not answer is the
        // tile query's 408 or 500.
        std::exception_ptr database_failure;
        bool answered = false;
        try {
            py::dict params;
            params["x1"] = minx;
            params["y1"] = miny;
            params["x2"] = maxx;
            params["y2"] = maxy;
            params["input_srid"] = srid_arg;
            py::object coords =
                co_await query_in_transaction(db, std::string(core::BBOX_TRANSFORM_SQL), params,
                                              core::route_timeouts().bbox_query, Take::FirstRow, Scope::Session);
            answered = true;
            box[0] = coords.attr("min_x").cast<double>();
            box[1] = coords.attr("min_y").cast<double>();
            box[2] = coords.attr("max_x").cast<double>();
            box[3] = coords.attr("max_y").cast<double>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!answered && !core::is_transformation_failure_sqlstate(sqlstate_of(e.value()))) {
                database_failure = std::current_exception();
            } else {
                log_error("Coordinate transformation error: " + to_str(e.value()));
                raise_http(400, std::string(core::BBOX_TRANSFORM_ERROR_DETAIL));
            }
        }
        if (database_failure) raise_query_failure(database_failure, core::bbox_query_failures(layer));
    }

    const bool simplified = core::bbox_simplifies(simplify, srid, minx, miny, maxx, maxy);
    const std::string cache_key =
        fused_key ? *fused_key : working_cache_key(layer, box, max_features, simplify, simplified);
    py::object cached = read;
    if (!cached) {
        py::object fenced = co_await fenced_cache_read(py::str(cache_key), layer,
                                                       py::float_(core::route_timeouts().bbox_cache), budget);
        cached = fenced[py::int_(0)];
        generation = read_generation(fenced[py::int_(1)]);
    }
    if (PyObject_IsTrue(cached.ptr()) == 1) co_return tile_response(cached, tile_headers("HIT"));

    // Built on a miss only. The record as it is now; the bounding-box query
    // has no use for min_zoom.
    const core::Layer record = tile_layer(layer_name, catalogue_entry(layer_name), 0);
    const std::string sql = core::bbox_mvt_sql(record, simplified);
    py::dict params;
    params["min_x"] = box[0];
    params["min_y"] = box[1];
    params["max_x"] = box[2];
    params["max_y"] = box[3];
    params["max_features"] = max_features;

    py::object tile;
    std::exception_ptr failure;
    try {
        py::object content =
            co_await query_in_transaction(db, sql, params, core::route_timeouts().bbox_query, Take::ScalarOrNone);
        tile = content;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = std::current_exception();
    }
    if (failure) raise_query_failure(failure, core::bbox_query_failures(layer));
    if (PyObject_IsTrue(tile.ptr()) != 1) co_return no_content();
    py::object stored = co_await fenced_cache_set(py::str(cache_key), tile, py::int_(core::CACHE_TTL_SHORT),
                                                  core::route_timeouts().bbox_cache, budget, layer, generation);
    co_return tile_response(tile, tile_headers("MISS"));
}

}  // namespace

void register_tile_bbox(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object query = m.attr("Query");
    auto q = [&](py::object default_value, const char* description) {
        return query(default_value, py::arg("description") = description);
    };
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object f = builtins.attr("float"), i = builtins.attr("int"), b = builtins.attr("bool");
    py::object fn = bridge::publish_async(
        m, "get_tile_bbox", "Serve vector tiles for custom bounding box.", &get_tile_bbox,
        {param("layer_name", builtins.attr("str")), param("minx", f, q(ellipsis, "Bounding box minimum X")),
         param("miny", f, q(ellipsis, "Bounding box minimum Y")),
         param("maxx", f, q(ellipsis, "Bounding box maximum X")),
         param("maxy", f, q(ellipsis, "Bounding box maximum Y")),
         param("srid", i, q(py::int_(4326), "SRID of input bbox")),
         param("max_features", i, q(py::int_(5000), "Maximum features to return")),
         param("simplify", b, q(py::bool_(true), "Apply geometry simplification")),
         param("request", m.attr("Request"), py::none()),
         param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    m.attr("tileGate")
        .attr("get")(TILE_BBOX_PATH, py::arg("response_class") = m.attr("Response"),
                     py::arg("responses") = openapi_responses(core::TILE_ANSWERS_BBOX))(fn);
}

}  // namespace kavu::tile_gate
