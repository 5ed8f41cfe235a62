// project_geometry and get_recommended_scale.
#include "core/scale.hpp"

#include "plots.hpp"

namespace kavu::plots {

// Hands the transformer's bound transform method to the geometry function as a callback, so the
// coordinate conversion is looked up afresh on each call.
py::object project_geometry(py::object geometry) {
    py::object transformer = globals::TRANSFORMER();
    return globals::transform()(transformer.attr("transform"), geometry);
}

// Calls project_geometry through its module attribute rather than the C++ function above, so a
// replacement set from Python applies here too.
py::object project_shape(py::handle geojson) { return globals::project_geometry()(globals::shape()(geojson)); }

namespace {

// In the Thousands kind the value counts thousands, so 3 becomes 3000. The product is made with
// Python ints and so cannot overflow a C++ integer.
py::object scale_object(const core::ScaleChoice& choice) {
    if (choice.kind == core::ScaleChoice::Kind::Thousands) {
        py::object thousands = int_from_integral(choice.value);
        PyObject* product = PyNumber_Multiply(thousands.ptr(), py::int_(1000).ptr());
        if (!product) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(product);
    }
    // Here the value is the scale itself and must fit in a long.
    return py::int_(static_cast<long>(choice.value));
}

// The comparison may return any object, so its truth is asked for separately; either step can
// raise, and the result is released before the second check.
bool at_most_zero(py::handle value) {
    PyObject* r = PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_LE);
    if (!r) throw py::error_already_set();
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// Expects an operation that returns a new reference, which the result takes over; null means a
// Python exception is pending, and it is rethrown.
py::object number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// (extent * 1000) / (paper * 0.98) in the arguments' own arithmetic.
py::object required_scale_object(py::handle extent, py::handle paper) {
    // Metres become millimetres here: 100 m on 250 mm of paper gives 100000 / 245, about 408.
    py::object ground = number_op(PyNumber_Multiply, extent, py::int_(1000));
    py::object usable = number_op(PyNumber_Multiply, paper, py::float_(core::USABLE_PAPER));
    return number_op(PyNumber_TrueDivide, ground, usable);
}

}  // namespace

py::object get_recommended_scale(py::object survey_width_m, py::object survey_height_m, py::object max_width_mm,
                                 py::object max_height_mm) {
    double w = 0, h = 0, mw = 0, mh = 0;
    // One argument that is not a plain number sends all four down the slower path below.
    if (plain_real(survey_width_m, w) && plain_real(survey_height_m, h) && plain_real(max_width_mm, mw) &&
        plain_real(max_height_mm, mh)) {
        const core::ScaleChoice choice = core::recommended_scale(w, h, mw, mh);
        if (choice.kind != core::ScaleChoice::Kind::ZeroPaper) return scale_object(choice);
    }
    // Other number types, ints beyond the double range and zero paper limits:
    // the comparisons and the division in the values' own arithmetic, which
    // also raises what the interpreter raises for them.
    if (at_most_zero(survey_width_m)) return py::int_(core::FALLBACK_SCALE);
    if (at_most_zero(survey_height_m)) return py::int_(core::FALLBACK_SCALE);
    const double scale_w = as_double(required_scale_object(survey_width_m, max_width_mm));
    const double scale_h = as_double(required_scale_object(survey_height_m, max_height_mm));
    return scale_object(core::scale_for_requirement(scale_w, scale_h));
}

}  // namespace kavu::plots
