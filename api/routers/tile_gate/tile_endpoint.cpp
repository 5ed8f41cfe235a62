// The XYZ tile endpoint, in the order of its checks: rate limit, layer,
// coordinates, query text (a layer below its minimum zoom is an empty 204),
// cache, database under the zoom's time-out, cache write, answer.
#include "tile_endpoint.hpp"

#include <string>

#include "bridge/async_function.hpp"
#include "core/tile_core.hpp"
#include "http.hpp"
#include "layer_config.hpp"
#include "module_globals.hpp"
#include "names.hpp"
#include "policy_binding.hpp"
#include "rate_limit.hpp"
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
        if (tiles::listed_at_zoom(compared_number(min_zoom, min_zoom, z, Py_LE).as_real(), zoom))
            names.append(pair[0]);
    }
    return names;
}

Coro get_tile_xyz(py::object layer_name, py::object z, py::object x, py::object y, py::object request,
                  py::object db) {
    const std::string ip = client_address(request);
    py::object limited = co_await enforce_rate_limit(tiles::xyz_rate_key(ip), tiles::XYZ_RATE_LIMIT,
                                                     std::string(tiles::XYZ_RATE_LIMIT_DETAIL));

    const std::string layer = to_str(layer_name);
    const bool known_layer = in_catalogue(layer_name);
    const std::int64_t zi = clamped_int(z, "z");
    const std::int64_t xi = clamped_int(x, "x");
    const std::int64_t yi = clamped_int(y, "y");
    const std::string zs = to_str(z), xs = to_str(x), ys = to_str(y);
    if (auto refusal = tiles::check_tile_request(known_layer, layer, zi, xi, yi, zs, xs, ys)) raise_http(*refusal);
    const std::string tile_name = layer + "/" + zs + "/" + xs + "/" + ys;

    tiles::MvtQuery query;
    try {
        query = tile_query(layer_name, z);
    } catch (const tiles::QueryError& e) {
        log_info("Layer " + layer + " not available at zoom " + zs + ": " + e.what());
        if (zi <= tiles::SUGGESTION_MAX_ZOOM) {
            py::list available = layers_listed_at(z);
            if (!available.empty()) log_info("Try these layers at zoom " + zs + ": " + to_str(available));
        }
        co_return no_content();
    }

    const std::string cache_key = tiles::tile_cache_key(layer, zi, xi, yi);
    py::object cached = co_await names::safe_cache_get()(cache_key);
    if (PyObject_IsTrue(cached.ptr()) == 1) {
        py::dict headers;
        headers["Cache-Control"] = tiles::cache_control_value(query.zoom_config.cache_ttl);
        headers["X-Cache"] = "HIT";
        co_return tile_response(cached, headers);
    }

    py::object bbox = names::xyz_to_bbox_web_mercator()(z, x, y);
    py::dict params;
    params["min_x"] = bbox["minx"];
    params["min_y"] = bbox["miny"];
    params["max_x"] = bbox["maxx"];
    params["max_y"] = bbox["maxy"];
    const double timeout = tiles::xyz_query_timeout(zi);

    try {
        py::object tile = co_await query_in_transaction(db, query.sql, params, timeout, Take::ScalarOrNone);
        if (PyObject_IsTrue(tile.ptr()) == 1) {
            py::object stored = co_await names::safe_cache_set()(cache_key, tile, query.zoom_config.cache_ttl);
            co_return tile_response(tile, py::dict());
        }
    } catch (py::error_already_set&) {
        // By now the transaction scope has rolled back and closed the session.
        raise_query_failure(std::current_exception(), tiles::xyz_query_failures(tile_name, zi));
    }

    log_info("Empty tile generated for " + tile_name + " - bbox: " + to_str(bbox));
    co_return no_content();
}

}  // namespace

void register_tile_xyz(py::module_& m) {
    using bridge::param;
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");
    py::object fn = bridge::publish_async(
        m, "get_tile_xyz", "Serve vector tiles with proper zoom-out support.", &get_tile_xyz,
        {param("layer_name", str_type), param("z", int_type), param("x", int_type), param("y", int_type),
         param("request", m.attr("Request")), param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    m.attr("tileGate").attr("get")(TILE_XYZ_PATH, py::arg("response_class") = m.attr("Response"))(fn);
}

}  // namespace kavu::tile_gate
