/*
 * Converts Python arguments into the core's typed values, asks the core for a zoom decision, a
 * tile statement or a tile plan, and hands the result back to Python or to the endpoint code.
 * Layer records are looked up in the catalogue at each call, so a change to it shows in the next
 * one. Zooms, minimum zooms and tile coordinates pass through clamped_int or compared_number, and
 * the order of these conversions decides which error a caller sees. A Python failure leaves as
 * error_already_set, a refused layer or zoom in tile_query as core::QueryError.
 */
#include "binding/policy_binding.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "bridge/function.hpp"

namespace kavu::tile_gate {

// These keys are what Python callers of get_zoom_config and generate_mvt_sql read, so renaming one
// changes the result of both.
py::dict zoom_config_dict(const core::ZoomConfig& c) {
    py::dict record;
    record["tolerance"] = c.tolerance;
    record["feature_limit"] = c.feature_limit;
    record["buffer"] = c.buffer;
    record["cache_ttl"] = c.cache_ttl;
    return record;
}

// Rows are gathered under their layer's name in table order, so the order of COMPOSITE_SHARES is
// also the order inside each list.
py::dict composite_shares_dict() {
    py::dict shares;
    for (const core::CompositeShare& share : core::COMPOSITE_SHARES) {
        py::str layer(std::string(share.layer));
        // The first row of a layer creates its list. The cast below refers to that same list
        // object, not a copy, so the append shows in the dict.
        if (!shares.contains(layer)) shares[layer] = py::list();
        shares[layer].cast<py::list>().append(py::make_tuple(share.max_zoom, share.feature_cap));
    }
    return shares;
}

// Subclasses of int pass too, so True gives 1. An int of 2**70 gives the int64 maximum and -2**70
// the minimum.
std::int64_t clamped_int(py::handle value, const char* what) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    // On overflow the call returns -1 and sets the flag but no exception, so the flag has to be
    // read before the -1 test. A -1 with neither flag nor exception is the plain value -1.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `value` is the operand to convert; `left`, `right` and `op` matter only when it is neither an
// int nor a float. With zoom 5 on the left and a minimum zoom of None on the right, Py_LT raises
// "'<' not supported between instances of 'int' and 'NoneType'".
ComparedNumber compared_number(py::handle value, py::handle left, py::handle right, int op) {
    ComparedNumber n;
    if (PyLong_Check(value.ptr())) {
        n.whole = clamped_int(value, "value");
    } else if (PyFloat_Check(value.ptr())) {
        n.real = true;
        n.value = PyFloat_AS_DOUBLE(value.ptr());
    } else {
        // A null result means that the comparison raised, and its exception is passed on
        // untouched.
        py::object compared = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), op));
        if (!compared) throw py::error_already_set();
        // Compared after all (an object of its own kind): not one of ours.
        static constexpr const char* OPERATORS[] = {"<", "<=", "==", "!=", ">", ">="};  // Py_LT .. Py_GE
        // A Decimal compared with an int gets this far, because Python can order the two. It is
        // refused in the interpreter's own wording, with `op` as the index into the table.
        PyErr_Format(PyExc_TypeError, "'%s' not supported between instances of '%s' and '%s'", OPERATORS[op],
                     Py_TYPE(left.ptr())->tp_name, Py_TYPE(right.ptr())->tp_name);
        throw py::error_already_set();
    }
    return n;
}

// The order of steps is part of the behaviour: unknown layer first, then the truth value of the
// zoom, then the zoom's comparison, then that of the minimum zoom, and only then the other fields.
// A caller with several bad inputs sees the error of the earliest step.
core::MvtQuery tile_query(py::handle layer_name, py::handle zoom) {
    // The text serves the messages only; the lookups use the object as it was passed.
    const std::string name = py::str(layer_name);
    // The layer is looked up before anything is made of the zoom.
    if (!in_catalogue(layer_name))
        throw core::QueryError(core::QueryError::Kind::UnknownLayer, name, core::unknown_layer_message(name));
    py::object record = catalogue_entry(layer_name);

    // get_zoom_config(zoom or 10, layer_name): the availability is decided
    // before the rest of the record is read.
    const int zoom_given = PyObject_IsTrue(zoom.ptr());
    // A negative result means that the object's own truth test raised.
    if (zoom_given < 0) throw py::error_already_set();
    // The 10 stands in only as the left operand when the minimum zoom is converted. A zoom of 0 is
    // falsy and is compared through this 10, yet z.whole stays 0 and the core decides on 0.
    py::object effective_zoom = zoom_given ? py::reinterpret_borrow<py::object>(zoom) : py::object(py::int_(10));
    py::object min_zoom_value = catalogue_min_zoom(layer_name);
    // A given zoom meets `zoom < min_zoom` first, a falsy one `zoom <= 6`.
    const ComparedNumber z = zoom.is_none() ? ComparedNumber{}
                             : zoom_given   ? compared_number(zoom, zoom, min_zoom_value, Py_LT)
                                            : compared_number(zoom, zoom, py::int_(6), Py_LE);
    const double min_zoom = compared_number(min_zoom_value, effective_zoom, min_zoom_value, Py_LT).as_real();
    // None, float and int take separate paths, so a zoom of 6.5 reaches the core with its
    // fraction.
    const std::optional<core::ZoomConfig> served = zoom.is_none() ? core::mvt_zoom_config(std::nullopt, min_zoom)
                                                   : z.real       ? core::mvt_zoom_config_real(z.value, min_zoom)
                                                                  : core::mvt_zoom_config(z.whole, min_zoom);
    if (!served)  // the text shows the zoom exactly as passed (str() of it)
        throw core::QueryError(core::QueryError::Kind::NotAvailableAtZoom, name,
                               core::not_available_at_zoom_message(name, to_str(zoom)));

    const core::Layer layer = tile_layer(layer_name, record, min_zoom);
    if (zoom.is_none()) return core::generate_mvt_sql(layer, std::nullopt);
    return z.real ? core::generate_mvt_sql_real(layer, z.value, to_str(zoom)) : core::generate_mvt_sql(layer, z.whole);
}

// Braces evaluate their items from left to right, so when several coordinates are not ints, the
// TypeError names the first of z, x and y.
core::TileAddress tile_address(std::string layer, py::handle z, py::handle x, py::handle y) {
    core::TileAddress address{std::move(layer), clamped_int(z, "z"), clamped_int(x, "x"), clamped_int(y, "y"), {}};
    // A clamped value or an int of another type shows itself otherwise.
    auto plain = [](py::handle value, std::int64_t whole) {
        // True converts to 1 but shows as "True", so only an exact int counts as plain. A value
        // equal to an int64 limit cannot be told from a clamped one here and is treated as
        // clamped.
        return PyLong_CheckExact(value.ptr()) && whole != std::numeric_limits<std::int64_t>::max() &&
               whole != std::numeric_limits<std::int64_t>::min();
    };
    // One value that is not plain is enough to keep the texts of all three.
    if (!plain(z, address.z) || !plain(x, address.x) || !plain(y, address.y))
        address.texts = std::array<std::string, 3>{to_str(z), to_str(x), to_str(y)};
    return address;
}

// The two callbacks capture this function's arguments by reference, so the record must not be used
// after the call returns. Membership is tested at once, while the minimum zoom and the fields are
// read when the callbacks run.
core::TilePlanOrRefusal plan_tile(py::handle layer_name, const core::TileAddress& address) {
    core::LayerRecord record;
    record.known = in_catalogue(layer_name);
    record.min_zoom = [&] {
        py::object value = catalogue_min_zoom(layer_name);
        // `z < min_zoom` meets a value that is not a number with z on its left.
        if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
            return compared_number(value, value, value, Py_LT).as_real();
        return compared_number(value, py::int_(address.z), value, Py_LT).as_real();
    };
    record.fields = [&](double min_zoom) { return tile_layer(layer_name, catalogue_entry(layer_name), min_zoom); };
    return core::plan_tile(address, record);
}

namespace {

// Unlike tile_query, this puts no default in place of a missing zoom: None is compared as it is
// and raises a TypeError against a numeric minimum. A zoom for which the core has no configuration
// gives None.
py::object get_zoom_config(py::object zoom, py::object layer_name) {
    py::object min_zoom_value = catalogue_min_zoom(layer_name);
    const ComparedNumber z = compared_number(zoom, zoom, min_zoom_value, Py_LT);
    const double min_zoom = compared_number(min_zoom_value, zoom, min_zoom_value, Py_LT).as_real();
    std::optional<core::ZoomConfig> config =
        z.real ? core::zoom_config_real(z.value, min_zoom) : core::zoom_config(z.whole, min_zoom);
    if (!config) return py::none();
    return zoom_config_dict(*config);
}

py::tuple generate_mvt_sql(py::object layer_name, py::object zoom) {
    const core::MvtQuery query = tile_query(layer_name, zoom);
    return py::make_tuple(query.sql, zoom_config_dict(query.zoom_config));
}

bool validate_tile_coords(py::object z, py::object x, py::object y) {
    return core::validate_tile_coords(clamped_int(z, "z"), clamped_int(x, "x"), clamped_int(y, "y"));
}

// abs((maxx - minx) * (maxy - miny)) with the arguments' own arithmetic, as
// Python evaluates it: ints give an int (of any size), a float among them a
// float, and other numbers their own type.
py::object calculate_bbox_area_degrees(py::object minx, py::object miny, py::object maxx, py::object maxy) {
    // Takes ownership of the new reference; null means that the operation raised. Operands are
    // evaluated in Python's order, so the width fails before the height.
    auto checked = [](PyObject* result) {
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    };
    // Corners 0, 0, 2, 3 give the int 6; with 2.0 as maxx the width is 2.0 and the result 6.0.
    py::object width = checked(PyNumber_Subtract(maxx.ptr(), minx.ptr()));
    py::object height = checked(PyNumber_Subtract(maxy.ptr(), miny.ptr()));
    py::object product = checked(PyNumber_Multiply(width.ptr(), height.ptr()));
    return checked(PyNumber_Absolute(product.ptr()));
}

}  // namespace

void define_policy_functions(py::module_& m) {
    using bridge::param, bridge::builtin_type;
    // Taken from the module itself, so `Optional` must already be an attribute of it when this
    // runs.
    py::object optional_int = m.attr("Optional")[builtin_type("int")];
    bridge::publish(m, "get_zoom_config", "Get optimized configuration - FIXED to show features when zoomed out.",
                    &get_zoom_config, {param("zoom", builtin_type("int")), param("layer_name", builtin_type("str"))},
                    builtin_type("dict"));
    bridge::publish(m, "generate_mvt_sql", "Generate MVT SQL with better low-zoom handling.", &generate_mvt_sql,
                    {param("layer_name", builtin_type("str")), param("zoom", optional_int, py::none())},
                    bridge::generic_annotation("tuple", {builtin_type("str"), builtin_type("dict")}));
    // Not part of the service: the tests read them to see that a cache hit
    // builds no tile statement.
    bridge::publish(m, "_mvt_sql_builds", "Tile statements built since the process started.", &core::mvt_sql_builds, {},
                    builtin_type("int"));
    bridge::publish(m, "_bbox_sql_builds", "Bounding-box tile statements built since the process started.",
                    &core::bbox_sql_builds, {}, builtin_type("int"));
}

void define_tile_arithmetic(py::module_& m) {
    using bridge::param, bridge::builtin_type;
    py::object int_type = builtin_type("int"), float_type = builtin_type("float");
    bridge::publish(m, "validate_tile_coords", "Validate tile coordinates.", &validate_tile_coords,
                    {param("z", int_type), param("x", int_type), param("y", int_type)}, builtin_type("bool"));
    bridge::publish(
        m, "calculate_bbox_area_degrees", "Calculate bounding box area in square degrees.",
        &calculate_bbox_area_degrees,
        {param("minx", float_type), param("miny", float_type), param("maxx", float_type), param("maxy", float_type)},
        float_type);
}

}  // namespace kavu::tile_gate
