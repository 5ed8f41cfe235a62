/*
 * Converts between the core's layer table and the Python dict that is the live catalogue.
 * make_layer_config fills the dict from the core's defaults; the other functions read it, or a
 * record taken from it, through Python's generic object protocol. A failed C API call returns null
 * or a negative value with the Python error already set, and each such call is followed by a throw
 * that carries that error on. tile_layer is the way back, from a Python record to a core::Layer.
 */
#include "binding/layer_config.hpp"

#include "binding/module_globals.hpp"
#include "binding/names.hpp"

namespace kavu::tile_gate {

namespace {

py::object catalogue() { return names::LAYER_CONFIG(); }

// record[key], with the mapping's own KeyError or TypeError.
py::object field(py::handle record, const char* key) {
    // PyObject_GetItem works for any mapping, not just a dict, and returns a new reference, hence
    // the steal.
    PyObject* value = PyObject_GetItem(record.ptr(), py::str(key).ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// f"{value}": format(value, "").
std::string formatted(py::handle value) {
    // A null format spec means the empty one. A str comes out unchanged, while None becomes the
    // text "None" and raises nothing.
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

// The items of ", ".join(columns), with str.join's own refusals.
std::vector<std::string> joinable_columns(py::handle columns) {
    // A list or tuple is used as it is, and any other iterable is copied into a list. A plain str
    // is iterable too, so "ab" gives the two columns "a" and "b". The message is for values that
    // cannot be iterated.
    PyObject* items = PySequence_Fast(columns.ptr(), "can only join an iterable");
    if (items == nullptr) throw py::error_already_set();
    // `held` keeps the sequence alive through the loop, since PySequence_Fast_GET_ITEM only lends
    // its items.
    py::object held = py::reinterpret_steal<py::object>(items);
    std::vector<std::string> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        // For ["id", 3] the error reads "sequence item 1: expected str instance, int found".
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                         Py_TYPE(item)->tp_name);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_borrow<py::str>(item).cast<std::string>());
    }
    return out;
}

}  // namespace

py::dict make_layer_config() {
    py::dict config;
    for (const core::Layer& layer : core::default_layer_catalogue()) {
        py::dict record;
        record["table"] = layer.table;
        record["id_col"] = layer.id_col;
        record["geom_col"] = layer.geom_col;
        py::list properties;
        for (const std::string& p : layer.properties) properties.append(p);
        record["properties"] = properties;
        record["min_zoom"] = static_cast<long>(layer.min_zoom);  // whole: an int, as written
        config[py::str(layer.name)] = record;
    }
    return config;
}

bool in_catalogue(py::handle layer_name) {
    const int found = PySequence_Contains(catalogue().ptr(), layer_name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object catalogue_entry(py::handle layer_name) {
    PyObject* record = PyObject_GetItem(catalogue().ptr(), layer_name.ptr());
    if (record == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

std::string catalogue_names_text() { return to_str(py::list(catalogue().attr("keys")())); }

py::object record_min_zoom(py::handle record) { return record.attr("get")("min_zoom", 0); }

py::object catalogue_min_zoom(py::handle layer_name) {
    // A name outside the catalogue reads as an empty record and so gives 0, not a KeyError.
    // Callers that must tell the two apart need in_catalogue.
    return record_min_zoom(catalogue().attr("get")(layer_name, py::dict()));
}

core::Layer tile_layer(py::handle layer_name, py::handle record, double min_zoom) {
    core::Layer layer;
    layer.name = to_str(layer_name);
    // The order of these reads decides which error a record with several defects reports: with
    // both "table" and "properties" missing, the KeyError names "table".
    layer.table = formatted(field(record, "table"));
    layer.id_col = formatted(field(record, "id_col"));
    layer.geom_col = formatted(field(record, "geom_col"));
    layer.properties = joinable_columns(field(record, "properties"));
    layer.min_zoom = min_zoom;
    return layer;
}

std::string strippable_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value).cast<std::string>();
    py::object stripped = value.attr("strip")("\"");
    // If `strip` returns something other than a str, the error is the one Python gives for adding
    // it to a str, such as: can only concatenate str (not "int") to str.
    if (!PyUnicode_Check(stripped.ptr())) {
        PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                     Py_TYPE(stripped.ptr())->tp_name);
        throw py::error_already_set();
    }
    return stripped.cast<std::string>();
}

}  // namespace kavu::tile_gate
