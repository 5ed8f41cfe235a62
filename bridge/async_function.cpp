// The `kavu.async_function` type behind publish_async.
//
// How each check is met, without any Python source:
//  * inspect.isroutine: the type has __get__ (a method descriptor) and, on
//    3.8/3.9, __class__ reads as FunctionType, which is what
//    inspect.isfunction and hence inspect.iscoroutinefunction test there;
//  * inspect.iscoroutinefunction (3.10+): the "function-like" duck test,
//    i.e. __name__, a real (never executed) __code__ with CO_COROUTINE,
//    __defaults__, __kwdefaults__ and __annotations__; plus the marker of
//    inspect.markcoroutinefunction where it exists;
//  * asyncio.iscoroutinefunction: the `_is_coroutine` marker;
//  * inspect.signature: __signature__, which it returns first.
#include "bridge/async_function.hpp"

#include <pybind11/detail/exception_translation.h>

namespace kavu::bridge {

namespace {

// What one function object owns on the C++ side. It is allocated by make_async_function, held by
// pointer in the Python object and deleted in function_dealloc.
struct FunctionData {
    std::string name;
    std::vector<Param> params;
    // Receives one value per entry of params, in that order, after function_call has filled in the
    // defaults.
    CoroImpl impl;
    py::str py_name;
    py::str qualname;
};

// Memory comes from PyObject_GC_New, which runs no C++ constructor, so the fields are plain
// pointers that make_async_function sets by hand. PyObject_HEAD stays first, since as_function
// casts between the two pointer types.
struct AsyncFunctionObject {
    PyObject_HEAD
    FunctionData* data;
    PyObject* dict;
    PyObject* weakrefs;
};

// Left zeroed here and filled by ready_type, which takes tp_flags == 0 to mean "not ready yet".
PyTypeObject AsyncFunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

AsyncFunctionObject* as_function(PyObject* o) { return reinterpret_cast<AsyncFunctionObject*>(o); }

// Binds the arguments as Python does: positional ones fill the slots from the left, keywords fill
// theirs by name, defaults fill the rest. An empty py::object marks a slot still unfilled. For
// get_tile_xyz, four positional values and request=r fill slots 0 to 4, and slot 5 (db) takes its
// default.
PyObject* function_call(PyObject* self_, PyObject* args, PyObject* kwargs) {
    FunctionData& f = *as_function(self_)->data;
    const std::size_t n = f.params.size();
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Has to come before the copy below, which indexes values by nargs without a check of its own.
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", f.name.c_str(),
                     static_cast<Py_ssize_t>(n), nargs);
        return nullptr;
    }
    try {
        std::vector<py::object> values(n);
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
        if (kwargs != nullptr) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                std::size_t i = 0;
                const char* key_text = PyUnicode_AsUTF8(key);
                // The failed conversion has already set the Python error, so returning null is
                // enough.
                if (key_text == nullptr) return nullptr;
                while (i < n && f.params[i].name != key_text) ++i;
                if (i == n) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", f.name.c_str(), key_text);
                    return nullptr;
                }
                // The slot was filled by position: layer_name given both as the first argument and
                // as a keyword ends here.
                if (values[i]) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", f.name.c_str(), key_text);
                    return nullptr;
                }
                values[i] = py::reinterpret_borrow<py::object>(value);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (values[i]) continue;
            if (!f.params[i].default_value) {
                PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", f.name.c_str(),
                             f.params[i].name.c_str());
                return nullptr;
            }
            // The same default object is handed to every call, as with a Python function's
            // defaults.
            values[i] = f.params[i].default_value;
        }
        // The call returns a coroutine object for the caller to await; it is given the function's
        // names.
        Coro coro = f.impl(values);
        coro.named(f.py_name, f.qualname);
        // The first release takes the Python object out of the Coro, the second gives up its
        // reference, which passes to the interpreter as the call's result.
        return std::move(coro).release().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        // No C++ exception may cross the interpreter's C frames, so pybind11's translators turn it
        // into a Python error before null is returned.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Binds like a Python function: looked up on an instance it is a method.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class, the function is returned itself, with a new reference because the
    // caller owns the result. On an instance, the bound method puts obj in front of the arguments,
    // so it lands in slot 0.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<kavu async function %s>", as_function(self)->data->name.c_str());
}

// The dict takes part in a cycle: its __globals__ entry is the module's dict, which holds the
// function again once publish_async has bound it. Reference counts alone would not free that.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->dict);
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

// The order matters: untracking comes first so the collector cannot visit a half-dismantled
// object, weak references are cleared while the object is still whole, and the memory goes last.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    AsyncFunctionObject* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    PyObject_GC_Del(self);
}

#if PY_VERSION_HEX < 0x030A0000
PyObject* get_function_class(PyObject*, void*) {
    PyObject* types = PyImport_ImportModule("types");
    if (types == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(types, "FunctionType");
    Py_DECREF(types);
    return cls;
}
#endif

// tp_dictoffset makes attribute lookup use the dict but does not expose __dict__ itself; the first
// entry does. The all-null entry ends the table.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if PY_VERSION_HEX < 0x030A0000
    {"__class__", get_function_class, nullptr, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Has to run before the first PyObject_GC_New, which reads the size from the type. Later calls
// return at once.
void ready_type() {
    if (AsyncFunctionType.tp_flags != 0) return;
    AsyncFunctionType.tp_name = "kavu.async_function";
    AsyncFunctionType.tp_basicsize = sizeof(AsyncFunctionObject);
    AsyncFunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    AsyncFunctionType.tp_doc = "A coroutine function implemented in C++.";
    AsyncFunctionType.tp_dealloc = function_dealloc;
    AsyncFunctionType.tp_repr = function_repr;
    AsyncFunctionType.tp_call = function_call;
    AsyncFunctionType.tp_descr_get = function_get;
    AsyncFunctionType.tp_traverse = function_traverse;
    AsyncFunctionType.tp_clear = function_clear;
    // Through this offset generic attribute access finds what make_async_function puts in the
    // dict, __name__ and __signature__ included.
    AsyncFunctionType.tp_dictoffset = offsetof(AsyncFunctionObject, dict);
    AsyncFunctionType.tp_weaklistoffset = offsetof(AsyncFunctionObject, weakrefs);
    AsyncFunctionType.tp_getset = function_getset;
    if (PyType_Ready(&AsyncFunctionType) < 0) {
        // Back to the unready mark, so the next call tries again instead of using a half-made
        // type.
        AsyncFunctionType.tp_flags = 0;
        throw py::error_already_set();
    }
}

// A code object that is never run: it only carries the coroutine flag and
// the parameter names for introspection.
py::object coroutine_code(const std::string& name, const std::string& module_name) {
    PyCodeObject* code = PyCode_NewEmpty(module_name.c_str(), name.c_str(), 0);
    if (code == nullptr) throw py::error_already_set();
    py::object empty = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
    const long flags = CO_COROUTINE | CO_OPTIMIZED | CO_NEWLOCALS;
    // A code object's flags are read-only, so replace makes a copy that carries them.
    return empty.attr("replace")(py::arg("co_flags") = flags);
}

}  // namespace

namespace detail {

// Throws with the Python error set; raised while impl runs inside function_call, it is restored
// there and reaches the caller as a TypeError.
void raise_argument_type(const char* function, const Param& p, const py::handle& value) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' has the wrong type: %s", function, p.name.c_str(),
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace detail

py::object make_async_function(const FunctionInfo& info, std::vector<Param> params, CoroImpl impl,
                               py::object return_annotation) {
    ready_type();
    const std::string name = info.name;
    const std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    const char* doc = info.doc;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    // inspect's own mark for "nothing given"; None would read as a real default or annotation.
    py::object empty = parameter.attr("empty");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");

    py::list sig_params;
    py::dict annotations;
    py::list defaults;
    for (const Param& p : params) {
        py::object annotation = p.annotation ? p.annotation : empty;
        py::object default_value = p.default_value ? p.default_value : empty;
        sig_params.append(parameter(p.name, kind, py::arg("default") = default_value,
                                    py::arg("annotation") = annotation));
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        if (p.default_value) defaults.append(p.default_value);
    }
    py::object returns = return_annotation ? return_annotation : inspect.attr("Signature").attr("empty");
    if (return_annotation) annotations["return"] = return_annotation;
    // Signature raises ValueError when a parameter without a default follows one with a default.
    // The collected defaults therefore belong to the last parameters, as __defaults__ requires:
    // get_tile_xyz has one, for db.
    py::object signature = inspect.attr("Signature")(sig_params, py::arg("return_annotation") = returns);

    // Moves params away, so the loop above has to be done with them. Until the object holds data,
    // a failure must delete it by hand.
    auto* data = new FunctionData{name, std::move(params), std::move(impl), py::str(name), py::str(qualname)};
    AsyncFunctionObject* raw = PyObject_GC_New(AsyncFunctionObject, &AsyncFunctionType);
    if (raw == nullptr) {
        delete data;
        throw py::error_already_set();
    }
    raw->data = data;
    raw->dict = PyDict_New();
    raw->weakrefs = nullptr;
    // Tracked only once all fields are set, since the collector may call function_traverse from
    // here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(raw));
    py::object function = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    // Checked only now that function owns the object: the throw then frees it and data through
    // function_dealloc, which accepts a null dict.
    if (raw->dict == nullptr) throw py::error_already_set();

    const std::string module_name = py::str(info.module.attr("__name__"));
    // Borrows the object's own dict, so each entry written below becomes an attribute of the
    // function.
    py::dict attrs = py::reinterpret_borrow<py::dict>(raw->dict);
    attrs["__name__"] = py::str(name);
    attrs["__qualname__"] = py::str(qualname);
    attrs["__module__"] = py::str(module_name);
    // The instance's entry wins over the type's tp_doc, so help shows this function's text.
    attrs["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    attrs["__signature__"] = signature;
    attrs["__annotations__"] = annotations;
    attrs["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    attrs["__kwdefaults__"] = py::none();
    attrs["__code__"] = coroutine_code(name, module_name);
    attrs["__globals__"] = info.module.attr("__dict__");
    py::module_ coroutines = py::module_::import("asyncio.coroutines");
    // Both markers depend on the Python version, hence the hasattr tests.
    if (py::hasattr(coroutines, "_is_coroutine")) attrs["_is_coroutine"] = coroutines.attr("_is_coroutine");
    if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
    return function;
}

py::object publish_async(py::module_& module, const char* name, const char* doc, std::vector<Param> params,
                         CoroImpl impl, py::object return_annotation) {
    // The empty qualname makes make_async_function fall back to the plain name.
    py::object function = make_async_function(FunctionInfo{module, name, "", doc}, std::move(params),
                                              std::move(impl), std::move(return_annotation));
    module.attr(name) = function;
    return function;
}

}  // namespace kavu::bridge
