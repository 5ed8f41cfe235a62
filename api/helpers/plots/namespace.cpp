// The module namespace and the value conversions of the binding layer.
#include <cmath>
#include <cstdint>

#include "plots.hpp"
#include "pytext/pytext.hpp"

namespace kavu::plots {

namespace {

// Borrowed from the module and kept alive deliberately (see bind_namespace).
PyObject* g_namespace = nullptr;

// Holds its default until probe_vector_math sets the rule at import, before the drawing functions
// are published.
plan::VectorMath g_vector_math{};

}  // namespace

// Keeps the module's live dictionary, not a copy, so later rebindings are seen. The raw pointer
// with its extra reference has no destructor that could run after the interpreter has shut down.
void bind_namespace(py::module_& module) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    Py_INCREF(dict);                                   // never released
    g_namespace = dict;
}

// Looks the name up afresh at each call and returns a new reference, so the object survives a
// rebinding while the caller uses it. An unknown name, or a call before bind_namespace, raises
// NameError.
py::object global(const char* name) {
    PyObject* value = g_namespace ? PyDict_GetItemString(g_namespace, name) : nullptr;  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Follows Python's order: the module's dictionary first, then builtins.
py::object global_or_builtin(const char* name) {
    PyObject* value = g_namespace ? PyDict_GetItemString(g_namespace, name) : nullptr;  // borrowed
    if (value) return py::reinterpret_borrow<py::object>(value);
    py::module_ builtins = py::module_::import("builtins");
    // Testing first turns a missing name into NameError, where attr would raise AttributeError.
    if (!PyObject_HasAttrString(builtins.ptr(), name)) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return builtins.attr(name);
}

// Behaves like "from module import name": a module that fails to import raises its own exception,
// and a missing attribute becomes an ImportError worded as Python's. Modules without a __file__,
// such as built-in ones, are reported at an unknown location.
py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (PyObject_HasAttrString(mod.ptr(), name)) return mod.attr(name);
    py::object file = py::getattr(mod, "__file__", py::none());
    std::string where = file.is_none() ? std::string("unknown location") : utf8(py::str(file));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, module, where.c_str());
    throw py::error_already_set();
}

void probe_vector_math() {
    // The dot product of [x, x] and [x, -x]: 0 when both products are rounded,
    // -/+ 2**-54 when the BLAS fuses one of the multiply-adds.
    py::object np = py::module_::import("numpy");
    const double x = plan::dot_rule_probe_x();
    py::object a = np.attr("array")(py::make_tuple(x, x));
    py::object b = np.attr("array")(py::make_tuple(x, -x));
    // Two rounded products cancel exactly. A fused step adds one exact product to the other,
    // rounded one, so the rounding error of x*x survives, and its sign tells which of the two was
    // fused. Numpy itself must do the sum, because the answer depends on the BLAS it has loaded.
    const double probe = as_double(np.attr("dot")(a, b));
    g_vector_math.rule = plan::dot_rule_from_probe(probe);
}

const plan::VectorMath& vector_math() { return g_vector_math; }

// Exact floats are read directly; other objects are converted by Python, which may run their
// __float__. Since -1.0 is both a valid value and the error signal, the pending exception decides.
double as_double(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Accepts int and float with their subclasses, so True gives 1.0, but never calls __float__ on
// other objects. On false, out is left untouched and no exception is pending.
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

// Goes straight from double to a Python int of any size, so 1e20 does not overflow as it would
// through int64. A fraction would be cut off; infinity and NaN raise.
py::object int_from_integral(double value) {
    PyObject* v = PyLong_FromDouble(value);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

namespace {

py::str str_of(const std::string& text) { return py::str(text); }

// An exact int inside int64, as its digits; false otherwise.
bool small_int_text(py::handle obj, std::string& out) {
    // The exact check keeps bool out, whose text is "True" and not "1".
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    out = pytext::int_str(static_cast<std::int64_t>(v));
    return true;
}

}  // namespace

// Exact str, float and small int take a fast path; subclasses may override their formatting, so
// they and everything else go through __format__.
py::str text_form(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::float_repr(PyFloat_AS_DOUBLE(obj.ptr())));
    std::string digits;
    if (small_int_text(obj, digits)) return str_of(digits);
    PyObject* fmt = PyUnicode_FromString("");
    if (!fmt) throw py::error_already_set();
    PyObject* text = PyObject_Format(obj.ptr(), fmt);
    Py_DECREF(fmt);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Differs from text_form only in the last step, which calls __str__ instead of __format__.
py::str str_form(py::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::str>(obj);
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::float_repr(PyFloat_AS_DOUBLE(obj.ptr())));
    std::string digits;
    if (small_int_text(obj, digits)) return str_of(digits);
    PyObject* text = PyObject_Str(obj.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Two decimals, so 17 becomes "17.00". Other types, Decimal for instance, format themselves
// without a detour through double; one that rejects the format raises.
py::str fixed2_form(py::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return str_of(pytext::format_fixed(PyFloat_AS_DOUBLE(obj.ptr()), 2));
    if (PyLong_CheckExact(obj.ptr())) {
        // int.__format__ with "f" goes through float(int), overflow included.
        const double v = PyLong_AsDouble(obj.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return str_of(pytext::format_fixed(v, 2));
    }
    PyObject* fmt = PyUnicode_FromString(".2f");
    if (!fmt) throw py::error_already_set();
    PyObject* text = PyObject_Format(obj.ptr(), fmt);
    Py_DECREF(fmt);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Copies the bytes, because the buffer belongs to the str object. The explicit size preserves
// embedded null characters; a lone surrogate raises.
std::string utf8(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool equal(py::handle a, py::handle b) {
    // PyObject_RichCompareBool would treat identical objects as equal without asking them; this
    // form follows "==", so a NaN is not equal to itself. The result's truth value may raise too,
    // as a numpy array of several elements does.
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace kavu::plots
