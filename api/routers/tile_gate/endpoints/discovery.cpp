/*
 * Answers three GET requests that describe layers: one layer's zoom bands, the whole catalogue,
 * and a layer's centroid with a suggested tile. The first two are built from the catalogue and the
 * zoom policy without a cache or a query. The third tries the cache, then the database, and writes
 * its result back, with the generation from the read carried to the write. The register functions
 * at the end publish each coroutine on the module and attach it to the tileGate router.
 */
#include "endpoints/discovery.hpp"

#include <string>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/async_function.hpp"
#include "core/tile_core.hpp"
#include "io/cache_fence.hpp"
#include "io/redis_cache.hpp"
#include "io/transaction.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

// Wraps the data twice, first as the API response, then as the router's. Cached and freshly
// computed data both pass through here, so a client gets the same envelope either way.
py::object answer(py::object data) {
    py::object response = names::api_response()(py::arg("data") = data);
    return names::api_router_response()(response);
}

// Python dicts keep insertion order, so the entries appear in the order of the fixed table.
py::dict text_entries(std::span<const core::TextEntry> entries) {
    py::dict out;
    for (const core::TextEntry& e : entries) out[py::str(std::string(e.key))] = std::string(e.text);
    return out;
}

// Handlers call this first, so that an unknown layer ends in a 404 before its record is looked up.
void require_layer(const py::object& layer_name) {
    if (!in_catalogue(layer_name)) raise_http(404, core::layer_not_found_detail(to_str(layer_name)));
}

Coro get_layer_zoom_info(py::object layer_name) {
    require_layer(layer_name);
    py::object config = catalogue_entry(layer_name);
    // get_zoom_config(zoom, layer_name) for zooms 1 to 20: the record's
    // min_zoom, met first by the comparison 1 < min_zoom.
    py::object min_zoom = catalogue_min_zoom(layer_name);
    py::int_ first_zoom(core::ZOOM_INFO_MIN_ZOOM);
    py::dict levels;
    for (const core::ZoomLevel& level :
         core::zoom_levels(compared_number(min_zoom, first_zoom, min_zoom, Py_LT).as_real())) {
        py::dict entry;
        // A zoom that is not served carries only this key. With min_zoom 8, zoom 7 is just
        // available = false, while zoom 8 adds tolerance 250, feature_limit 5000 and "moderate".
        entry["available"] = static_cast<bool>(level.config);
        if (level.config) {
            entry["tolerance"] = level.config->tolerance;
            entry["feature_limit"] = level.config->feature_limit;
            entry["simplification"] = std::string(level.simplification);
        }
        levels[py::int_(level.zoom)] = entry;
    }
    py::dict data;
    data["layer"] = layer_name;
    data["min_zoom"] = record_min_zoom(config);
    data["zoom_levels"] = levels;
    data["recommendations"] = text_entries(core::zoom_info_recommendations());
    co_return answer(data);
}

Coro get_available_layers() {
    py::dict layers;
    py::dict catalogue = names::LAYER_CONFIG();
    // Nothing is awaited inside the loop, so no other coroutine on the event loop can resize the
    // dict during the iteration. Keys and values come as borrowed handles, and reinterpret_borrow
    // takes a reference of its own to each.
    for (auto item : catalogue) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object config = py::reinterpret_borrow<py::object>(item.second);
        core::LayerEndpoints paths = core::layer_endpoints(to_str(name));
        py::dict endpoints;
        endpoints["xyz"] = paths.xyz;
        endpoints["bbox"] = paths.bbox;
        endpoints["info"] = paths.info;
        endpoints["zoom_info"] = paths.zoom_info;
        py::dict entry;
        entry["name"] = name;
        entry["min_zoom"] = record_min_zoom(config);
        // Read without a default: a record dict that lacks "properties" or "table" raises KeyError
        // and fails the whole listing, not just its own entry.
        entry["properties"] = config["properties"];
        entry["table"] = config["table"];
        entry["endpoints"] = endpoints;
        layers[name] = entry;
    }
    py::dict data;
    data["layers"] = layers;
    data["total_layers"] = py::len(layers);
    data["usage_guide"] = text_entries(core::layers_usage_guide());
    co_return answer(data);
}

// Each step may end the request: an unknown layer, a readable cache entry, a failed query or a
// layer without a centroid. Only a complete answer reaches the cache write.
Coro get_central_tile_info(py::object layer_name, py::object db) {
    require_layer(layer_name);
    const std::string layer = to_str(layer_name);
    py::object config = catalogue_entry(layer_name);
    // Both columns of the record are read before the first await, so a record lacking one fails
    // even when the cache holds an answer.
    py::object geom_column = config["geom_col"];
    py::object table = config["table"];

    const std::string cache_key = core::centroid_cache_key(layer);
    // One budget serves both the read and the later write, so the two draw on the same allowance.
    RedisBudget budget;
    py::object fenced = co_await fenced_cache_read(py::str(cache_key), layer,
                                                   py::float_(core::route_timeouts().centroid_cache), budget);
    py::object cached = fenced[py::int_(0)];
    // Taken from the read that precedes the query and handed to the write. A generation fetched
    // after the query would not describe the state the query started from.
    const ReadGeneration generation = read_generation(fenced[py::int_(1)]);
    // None and empty bytes are both falsy, so either counts as a miss.
    if (PyObject_IsTrue(cached.ptr()) == 1) {
        try {  // an unreadable entry is recomputed and overwritten
            py::object data = py::module_::import("json").attr("loads")(cached.attr("decode")());
            co_return answer(data);
        } catch (py::error_already_set& e) {
            // Ordinary errors fall through to the query below. Those outside Exception, such as
            // asyncio's CancelledError, must go on up, or a cancelled request would carry on
            // working.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    const std::string centroid_sql = core::centroid_sql(strippable_text(table), strippable_text(geom_column));
    py::object centroid;
    try {
        py::object row = co_await query_in_transaction(db, centroid_sql, py::none(),
                                                       core::route_timeouts().centroid_query, Take::FirstRow);
        centroid = row;
    } catch (py::error_already_set&) {
        raise_query_failure(std::current_exception(), core::centroid_query_failures(layer));
    }
    // The row itself is tested first, so the attributes are not looked up on None. A row whose lat
    // or lon is null is treated like no row.
    if (PyObject_IsTrue(centroid.ptr()) != 1 || centroid.attr("lat").is_none() || centroid.attr("lon").is_none()) {
        // Returned in the usual envelope instead of being raised, and before the cache write, so
        // the next request queries the database again.
        py::object response = names::api_response()(py::arg("status_code") = 404,
                                                    py::arg("message") = core::no_valid_geometry_message(layer));
        co_return names::api_router_response()(response);
    }

    // The tile comes first because its z, x and y are the input of the box here and of tile_url
    // further down.
    py::object tile =
        names::latlon_to_xyz()(centroid.attr("lat"), centroid.attr("lon"), names::DEFAULT_CENTROID_ZOOM());
    py::object bbox = names::xyz_to_bbox_web_mercator()(tile["z"], tile["x"], tile["y"]);
    // json.dumps refuses Decimal, which database drivers may return for numeric columns. Plain
    // floats keep the payload encodable.
    py::object to_float = py::module_::import("builtins").attr("float");

    py::dict position;
    position["latitude"] = to_float(centroid.attr("lat"));
    position["longitude"] = to_float(centroid.attr("lon"));
    py::dict extent;
    extent["minx"] = to_float(centroid.attr("extent_minx"));
    extent["miny"] = to_float(centroid.attr("extent_miny"));
    extent["maxx"] = to_float(centroid.attr("extent_maxx"));
    extent["maxy"] = to_float(centroid.attr("extent_maxy"));
    py::dict layer_info;
    layer_info["min_zoom"] = record_min_zoom(config);
    layer_info["properties"] = config["properties"];

    py::dict data;
    data["layer"] = layer_name;
    data["centroid_wgs84"] = position;
    data["extent_web_mercator"] = extent;
    data["suggested_tile"] = tile;
    data["suggested_tile_bbox"] = bbox;
    data["tile_url"] = core::tile_url(layer, to_str(tile["z"]), to_str(tile["x"]), to_str(tile["y"]));
    data["layer_config"] = layer_info;

    bool cache_it = true;
    py::object payload;
    try {
        // Stores the bare data, not the wrapped answer, because a cache hit sends what it decodes
        // through answer() again. A value json cannot encode, for instance within properties,
        // costs only the caching.
        payload = py::module_::import("json").attr("dumps")(data).attr("encode")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cache_it = false;  // the answer is still returned
    }
    if (cache_it) {
        // A failed write is swallowed because the answer is already complete. The write is still
        // awaited before the reply, so its time adds to the response.
        try {
            py::object stored =
                co_await fenced_cache_set(py::str(cache_key), payload, py::int_(core::CENTROID_CACHE_TTL),
                                          core::route_timeouts().centroid_cache, budget, layer, generation);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    co_return answer(data);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace

void register_layer_zoom_info(py::module_& m) {
    // The parameter name has to match {layer_name} in the path below, as FastAPI binds path values
    // by name.
    py::object fn = bridge::publish_async(m, "get_layer_zoom_info", "Get zoom level information for a layer.",
                                          &get_layer_zoom_info, {param("layer_name", builtin("str"))});
    // get(...) returns a decorator, and the trailing call applies it to the function, as
    // @tileGate.get would in Python.
    m.attr("tileGate")
        .attr("get")("/{layer_name}/zoom-info/", py::arg("responses") = openapi_responses(core::ZOOM_INFO_ANSWERS))(fn);
}

void register_available_layers(py::module_& m) {
    py::object fn = bridge::publish_async(
        m, "get_available_layers", "Get list of available layers and their configurations.", &get_available_layers, {});
    m.attr("tileGate").attr("get")("/layers/", py::arg("responses") = openapi_responses(core::LAYERS_ANSWERS))(fn);
}

// Has to run after register_available_layers: routes are tried in the order they were added, and
// /{layer_name}/ also matches /layers/, which would then be looked up as a layer name.
void register_central_tile_info(py::module_& m) {
    // AsyncSession, Depends and get_db are read from the module at this moment, so they must
    // already be set on it.
    py::object fn = bridge::publish_async(m, "get_central_tile_info",
                                          "Get layer centroid and suggested tile coordinates.", &get_central_tile_info,
                                          {param("layer_name", builtin("str")),
                                           param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    m.attr("tileGate")
        .attr("get")("/{layer_name}/", py::arg("responses") = openapi_responses(core::CENTROID_ANSWERS))(fn);
}

}  // namespace kavu::tile_gate
