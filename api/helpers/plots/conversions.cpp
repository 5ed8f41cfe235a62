// The value conversions of the binding layer: Python numbers to doubles and
// back, and the text forms a plan's labels are made of.
#include <cmath>
#include <cstdint>

#include "plots.hpp"
#include "pytext/pytext.hpp"

namespace kavu::plots {

// Exact floats are read directly. Anything else goes through Python's own conversion, which
// honours __float__ and raises for objects that are not numbers.
double as_double(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    const double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a valid value and the error marker, so only a pending Python error tells them
    // apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Accepts floats, ints and their subclasses, so True gives 1.0. Other types return false without
// raising, and `out` is written only on success.
bool plain_real(py::handle obj, double& out) {
    if (PyFloat_Check(obj.ptr())) {
        out = PyFloat_AS_DOUBLE(obj.ptr());
        return true;
    }
    if (PyLong_Check(obj.ptr())) {
        const double v = PyLong_AsDouble(obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond the double range: the caller takes Python's own path
            return false;
        }
        out = v;
        return true;
    }
    return false;
}

// PyLong_FromDouble cuts off any fraction and raises for inf and nan, so rounding has to happen
// before the call.
py::object int_from_integral(double value) {
    PyObject* v = PyLong_FromDouble(value);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

namespace {

py::str str_of(const std::string& text) { return py::str(text); }

// An exact int inside int64, as its digits; false otherwise.
bool small_int_text(py::handle obj, std::string& out) {
    // The exact check leaves out bool and other subclasses, whose text can differ from their
    // digits: True must read "True", not "1".
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // Overflow is reported through the flag without a Python error, so a larger int simply falls
    // back to Python's own formatting.
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    out = pytext::int_str(static_cast<std::int64_t>(v));
    return true;
}

// format(obj, spec): the object's own __format__.
py::str formatted(py::handle obj, const char* spec) {
    PyObject* fmt = PyUnicode_FromString(spec);
    if (!fmt) throw py::error_already_set();
    PyObject* text = PyObject_Format(obj.ptr(), fmt);
    // Released before the result is checked, so a failing __format__ does not leak the spec
    // string.
    Py_DECREF(fmt);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

// The text of f"{obj}". An exact str is returned as the same object, and exact floats and small
// ints skip the call into Python.
py::str text_form(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::float_repr(PyFloat_AS_DOUBLE(obj.ptr())));
    std::string digits;
    if (small_int_text(obj, digits)) return str_of(digits);
    return formatted(obj, "");
}

// Differs from text_form only in the last step, str(obj) instead of format(obj, ""), which matters
// for types that define the two differently.
py::str str_form(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::float_repr(PyFloat_AS_DOUBLE(obj.ptr())));
    std::string digits;
    if (small_int_text(obj, digits)) return str_of(digits);
    PyObject* text = PyObject_Str(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The int 3 gives "3.00", and 2.675 gives "2.67" because its binary value lies just below the tie.
// A str reaches its own __format__, which rejects "f" and raises.
py::str fixed2_form(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::format_fixed(PyFloat_AS_DOUBLE(obj.ptr()), 2));
    if (PyLong_CheckExact(obj.ptr())) {
        // int.__format__ with "f" goes through float(int), overflow included.
        const double v = PyLong_AsDouble(obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return str_of(pytext::format_fixed(v, 2));
    }
    return formatted(obj, ".2f");
}

bool truthy(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Runs the full == instead of PyObject_RichCompareBool, which takes identical objects as equal: a
// NaN compared with itself stays unequal here.
bool equal(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace kavu::plots
