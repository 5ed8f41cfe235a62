// The TileJSON endpoint, in the order of its steps: layer, the tiles URL
// from the request, cache (a template without the URL), the description
// statement under the centroid route's time-out, cache write, answer.
#include "endpoints/tilejson.hpp"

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

// The XYZ route's absolute URL with its placeholders, as the framework builds
// it from the request: scheme and host (what the server trusts of forwarded
// headers is already in the request), root path and mount prefix.
std::string tiles_url(const py::object& request, const std::string& layer) {
    // Each placeholder is passed as its own value, so for layer plots the path ends in
    // /plots/{z}/{x}/{y}.pbf. The lookup goes by route name and parameter names: renaming
    // get_tile_xyz or one of its four path parameters makes url_for raise here.
    return to_str(request.attr("url_for")("get_tile_xyz", py::arg("layer_name") = layer, py::arg("z") = "{z}",
                                          py::arg("x") = "{x}", py::arg("y") = "{y}"));
}

py::object json_answer(const std::string& document) {
    return names::Response()(py::arg("content") = py::bytes(document),
                             py::arg("media_type") = std::string(core::JSON_MEDIA_TYPE));
}

// None, as an SQL aggregate over no rows gives, becomes an empty vector, so the caller needs no
// null check.
std::vector<std::string> strings(const py::object& items) {
    std::vector<std::string> out;
    if (!items.is_none())
        for (py::handle item : items) out.push_back(to_str(item));
    return out;
}

// A null west leaves bounds and centre unset. West alone is tested, so a row that has it must also
// carry south, east, north, lon and lat: converting None to float raises.
core::LayerDescription describe(const py::object& row) {
    core::LayerDescription d;
    if (!row.attr("west").is_none()) {
        // Python's float() does the conversion, so a Decimal column is accepted as well as a
        // float.
        auto number = [&](const char* column) { return py::float_(row.attr(column)).cast<double>(); };
        d.bounds = core::LonLatBox{number("west"), number("south"), number("east"), number("north")};
        d.centre_lon = number("lon");
        d.centre_lat = number("lat");
    }
    const std::vector<std::string> names = strings(row.attr("column_names"));
    const std::vector<std::string> types = strings(row.attr("column_types"));
    // Names and types are paired by position and the shorter list ends the loop: three names with
    // two types give two columns.
    for (std::size_t i = 0; i < names.size() && i < types.size(); ++i) d.columns.push_back({names[i], types[i]});
    return d;
}

Coro get_layer_tilejson(py::object layer_name, py::object request, py::object db) {
    if (!in_catalogue(layer_name)) raise_http(404, core::layer_not_found_detail(to_str(layer_name)));
    const std::string name = to_str(layer_name);
    py::object record = catalogue_entry(layer_name);
    py::object min_zoom = record_min_zoom(record);
    const core::Layer layer =
        tile_layer(layer_name, record, compared_number(min_zoom, min_zoom, py::int_(0), Py_GE).as_real());
    // Built before the cache read because a hit needs it as much as a miss. It depends on the
    // request's host, so it goes into neither the key nor the stored value.
    const std::string url = tiles_url(request, name);

    const std::string cache_key = core::tilejson_cache_key(name);
    // One budget covers both the read here and the write at the end.
    RedisBudget budget;
    py::object fenced =
        co_await fenced_cache_read(py::str(cache_key), name, py::float_(core::route_timeouts().tilejson_cache), budget);
    py::object cached = fenced[py::int_(0)];
    // The generation has to be the one read with the cache, before the database is queried.
    // Invalidation increments it first, so a write still carrying the old number can be told from
    // a current one.
    const ReadGeneration generation = read_generation(fenced[py::int_(1)]);
    // The truth test drops None and empty bytes, and the type test keeps any other object away
    // from the cast.
    if (PyObject_IsTrue(cached.ptr()) == 1 && py::isinstance<py::bytes>(cached)) {
        // an unreadable entry is recomputed and overwritten
        if (auto document = core::tilejson_with_tiles(cached.cast<std::string>(), url))
            co_return json_answer(*document);
    }

    const core::QualifiedName table = core::split_qualified_name(layer.table);
    py::dict params;
    params["schema_name"] = table.schema;
    params["table_name"] = table.name;
    params["geom_name"] = core::unquote_identifier(layer.geom_col);
    params["table"] = layer.table;
    // Declared outside the try because the row is read after it; only the query's own failures are
    // turned into HTTP answers there.
    py::object row;
    try {
        py::object first = co_await query_in_transaction(db, std::string(core::layer_description_sql()), params,
                                                         core::route_timeouts().tilejson_query, Take::FirstRow);
        row = first;
    } catch (py::error_already_set&) {
        raise_query_failure(std::current_exception(), core::tilejson_query_failures(name));
    }

    // The stored text lacks the URL, so one entry serves requests that reach the server under
    // different host names.
    const std::string document = core::tilejson_template(layer, describe(row));
    py::object stored =
        co_await fenced_cache_set(py::str(cache_key), py::bytes(document), py::int_(core::TILEJSON_CACHE_TTL),
                                  core::route_timeouts().tilejson_cache, budget, name, generation);
    // The optional is dereferenced unchecked, which relies on tilejson_with_tiles accepting
    // whatever tilejson_template writes. Change the two together.
    co_return json_answer(*core::tilejson_with_tiles(document, url));
}

}  // namespace

// The module must already hold Request, AsyncSession, Depends, get_db, Response and tileGate,
// since they are read during this call. The XYZ route may be registered later, because its URL is
// looked up per request.
void register_layer_tilejson(py::module_& m) {
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object fn = bridge::publish_async(m, "get_layer_tilejson",
                                          "TileJSON 3.0.0 description of a layer's vector tiles.", &get_layer_tilejson,
                                          {param("layer_name", str_type), param("request", m.attr("Request")),
                                           param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    py::object router = m.attr("tileGate");
    py::dict answers = openapi_responses(core::TILEJSON_ANSWERS);
    router.attr("get")("/{layer_name}/tilejson.json", py::arg("response_class") = m.attr("Response"),
                       py::arg("responses") = answers)(fn);
    router.attr("get")("/{layer_name}/metadata.json", py::arg("response_class") = m.attr("Response"),
                       py::arg("responses") = answers)(fn);
}

}  // namespace kavu::tile_gate
