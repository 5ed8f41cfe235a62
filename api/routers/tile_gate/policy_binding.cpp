/*
 * Translates between Python values and the tile core: catalogue and zoom records become fresh
 * dicts, and Python zooms and coordinates become bounded C++ numbers. Both zoom functions pass
 * their argument through comparable_zoom, which picks the core's integer or floating-point
 * variant, and then turn the resulting record into a dict with zoom_config_dict. Core query errors
 * leave as ValueError, while arguments of the wrong type raise TypeError. The two define functions
 * publish these wrappers on the module.
 */
#include "policy_binding.hpp"

#include <limits>
#include <string>

#include "bridge/function.hpp"
#include "module_globals.hpp"

namespace kavu::tile_gate {

py::dict make_layer_config() {
    py::dict config;
    for (const tiles::Layer& layer : tiles::layer_catalogue()) {
        py::dict record;
        record["table"] = layer.table;
        record["id_col"] = layer.id_col;
        record["geom_col"] = layer.geom_col;
        py::list properties;
        for (const std::string& p : layer.properties) properties.append(p);
        record["properties"] = properties;
        record["min_zoom"] = layer.min_zoom;
        // A fresh record and property list are made on each pass, so changing one layer's entry
        // from Python affects neither another layer nor the core's catalogue.
        config[py::str(layer.name)] = record;
    }
    return config;
}

py::dict zoom_config_dict(const tiles::ZoomConfig& c) {
    py::dict record;
    record["tolerance"] = c.tolerance;
    record["feature_limit"] = c.feature_limit;
    record["buffer"] = c.buffer;
    record["cache_ttl"] = c.cache_ttl;
    return record;
}

// Saturates instead of raising OverflowError: 2**70 becomes the int64 maximum and -2**70 the
// minimum. Subclasses of int pass the check, so True counts as 1. `what` only names the argument
// in the error text.
std::int64_t clamped_int(py::handle value, const char* what) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    // -1 is both a legitimate value and the conversion's error marker, so only a pending exception
    // tells them apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

namespace {

// A zoom as the comparisons `zoom < min_zoom` and `zoom <= band` take it:
// an int, or a float compared as a number; anything else raises the
// interpreter's own TypeError for the first comparison.
struct ZoomArg {
    // Selects the field that holds the zoom: `value` when true, `whole` when false. The other one
    // stays at zero and must not be read.
    bool real = false;
    std::int64_t whole = 0;
    double value = 0.0;
};

ZoomArg comparable_zoom(py::handle zoom) {
    ZoomArg z;
    if (PyLong_Check(zoom.ptr())) {
        z.whole = clamped_int(zoom, "zoom");
    } else if (PyFloat_Check(zoom.ptr())) {
        // A float is kept unrounded, so 5.5 is compared as 5.5 and does not become zoom 5.
        z.real = true;
        z.value = PyFloat_AS_DOUBLE(zoom.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "'<' not supported between instances of '%s' and 'int'",
                     Py_TYPE(zoom.ptr())->tp_name);
        throw py::error_already_set();
    }
    return z;
}

// The zoom is checked before the layer name, so a bad zoom raises TypeError even for an unknown
// layer. When the core has no configuration to give, the result is None, not an empty dict.
py::object get_zoom_config(py::object zoom, py::object layer_name) {
    const ZoomArg z = comparable_zoom(zoom);
    // A name missing from the catalogue (or not a str at all) has min_zoom 0.
    const tiles::Layer* layer = py::isinstance<py::str>(layer_name) ? tiles::find_layer(layer_name.cast<std::string>())
                                                                    : nullptr;
    std::optional<tiles::ZoomConfig> config = z.real ? tiles::zoom_config_real(z.value, layer)
                                                     : tiles::zoom_config(z.whole, layer);
    if (!config) return py::none();
    return zoom_config_dict(*config);
}

// The name goes through str(), so a non-str is looked up by its text and None becomes "None". An
// unknown layer raises ValueError even if the zoom is also of a wrong type, because the zoom has
// not been examined yet.
py::tuple generate_mvt_sql(py::object layer_name, py::object zoom) {
    const std::string name = py::str(layer_name);
    try {
        // The layer is looked up before anything is made of the zoom.
        if (tiles::find_layer(name) == nullptr) throw py::value_error(tiles::unknown_layer_message(name));
        tiles::MvtQuery query;
        if (zoom.is_none()) {
            query = tiles::generate_mvt_sql(name, std::nullopt);
        } else {
            const ZoomArg z = comparable_zoom(zoom);
            // The float variant also receives Python's own text for the zoom, so 7.0 is handed
            // over as "7.0" next to its numeric value.
            query = z.real ? tiles::generate_mvt_sql_real(name, z.value, to_str(zoom))
                           : tiles::generate_mvt_sql(name, z.whole);
        }
        return py::make_tuple(query.sql, zoom_config_dict(query.zoom_config));
    } catch (const tiles::QueryError& e) {
        // The text shows the zoom exactly as passed (str() of it).
        std::string message = e.kind() == tiles::QueryError::Kind::NotAvailableAtZoom
                                  ? tiles::not_available_at_zoom_message(name, to_str(zoom))
                                  : std::string(e.what());
        // Rebuilding the message from the original object matters for clamped zooms: 10**30 is
        // shown in full, not as the int64 maximum the core was given. Other kinds of query error
        // keep the core's wording.
        throw py::value_error(message);
    }
}

// A float such as 3.0 raises TypeError here and does not yield False. A huge int is clamped first
// and then judged by the core like any other coordinate.
bool validate_tile_coords(py::object z, py::object x, py::object y) {
    return tiles::validate_tile_coords(clamped_int(z, "z"), clamped_int(x, "x"), clamped_int(y, "y"));
}

double calculate_bbox_area_degrees(double minx, double miny, double maxx, double maxy) {
    return tiles::calculate_bbox_area_degrees(minx, miny, maxx, maxy);
}

}  // namespace

void define_policy_functions(py::module_& m) {
    using bridge::param, bridge::builtin_type;
    // `Optional` is read from the module itself, so it must already be set there when this runs;
    // otherwise the attribute lookup raises.
    py::object optional_int = m.attr("Optional")[builtin_type("int")];
    bridge::publish(m, "get_zoom_config", "Get optimized configuration - FIXED to show features when zoomed out.",
                    &get_zoom_config, {param("zoom", builtin_type("int")), param("layer_name", builtin_type("str"))},
                    builtin_type("dict"));
    // The None default for zoom is what leads to the std::nullopt branch in generate_mvt_sql.
    bridge::publish(m, "generate_mvt_sql", "Generate MVT SQL with better low-zoom handling.", &generate_mvt_sql,
                    {param("layer_name", builtin_type("str")), param("zoom", optional_int, py::none())},
                    bridge::generic_annotation("tuple", {builtin_type("str"), builtin_type("dict")}));
}

void define_tile_arithmetic(py::module_& m) {
    using bridge::param, bridge::builtin_type;
    py::object int_type = builtin_type("int"), float_type = builtin_type("float");
    bridge::publish(m, "validate_tile_coords", "Validate tile coordinates.", &validate_tile_coords,
                    {param("z", int_type), param("x", int_type), param("y", int_type)}, builtin_type("bool"));
    bridge::publish(m, "calculate_bbox_area_degrees", "Calculate bounding box area in square degrees.",
                    &calculate_bbox_area_degrees,
                    {param("minx", float_type), param("miny", float_type), param("maxx", float_type),
                     param("maxy", float_type)},
                    float_type);
}

}  // namespace kavu::tile_gate
