// The `kavu.function` type behind publish: one engine for plain, coroutine
// and async generator functions, as genobject.c is one engine for three
// object types.
//
// How each check is met, without any Python source:
//  * inspect.isroutine: the type has __get__ (a method descriptor), so
//    help() documents it as a function with its signature;
//  * inspect.signature: __signature__, which it returns first;
//  * coroutine and async generator functions only:
//    - on 3.8/3.9 __class__ reads as FunctionType, which is what
//      inspect.isfunction and hence inspect.iscoroutinefunction and
//      inspect.isasyncgenfunction test there;
//    - 3.10+: the "function-like" duck test, i.e. __name__, a real (never
//      executed) __code__ with CO_COROUTINE or CO_ASYNC_GENERATOR,
//      __defaults__, __kwdefaults__ and __annotations__;
//    - coroutine functions also carry asyncio's `_is_coroutine` marker and
//      that of inspect.markcoroutinefunction where they exist.
#include "bridge/function.hpp"

#include "bridge/detail/type_ready.hpp"
#include "bridge/detail/types.hpp"
#include "bridge/error.hpp"

namespace kavu::bridge {

namespace {

// The C++ half of a function object. It sits behind a pointer because CPython allocates the object
// as raw memory and runs no constructors; function_dealloc deletes it. The two Python strings are
// built once here, so a call can name its coroutine or generator without making new ones.
struct FunctionData {
    std::string name;
    FunctionKind kind;
    std::vector<Param> params;
    FunctionImpl impl;
    py::str py_name;
    py::str qualname;
};

struct FunctionObject {
    PyObject_HEAD
    FunctionData* data;
    // Holds the attributes Python sees, such as __name__ and __signature__; make_function fills
    // it.
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// Binds positional and keyword arguments to the parameters as a Python
// function would, defaults filled in; false with the TypeError set.
bool bind_arguments(const FunctionData& f, PyObject* args, PyObject* kwargs, std::vector<py::object>& values) {
    const std::size_t n = f.params.size();
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Checked before anything is stored, because the positional loop below indexes values without
    // a bound of its own. Two parameters and three positional arguments end here with "takes 2
    // positional arguments but 3 were given".
    if (static_cast<std::size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", f.name.c_str(),
                     static_cast<Py_ssize_t>(n), nargs);
        return false;
    }
    // The new entries are empty handles, and empty means "not bound yet" in the loops below. A
    // None passed by the caller is a real object, so it counts as given.
    values.resize(n);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* key_text = PyUnicode_AsUTF8(key);
            if (key_text == nullptr) return false;
            std::size_t i = 0;
            while (i < n && f.params[i].name != key_text) ++i;
            // The search ran past the last parameter, so no parameter has this name.
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", f.name.c_str(), key_text);
                return false;
            }
            // For parameters a and b, the call f(1, a=2) stops here: the positional loop has
            // already put 1 in values[0], and the keyword a leads to that same slot.
            if (values[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", f.name.c_str(), key_text);
                return false;
            }
            values[i] = py::reinterpret_borrow<py::object>(value);
        }
    }
    // Fills the gaps. With parameters a and b, where b defaults to 5, f(1) arrives with values[0]
    // set and values[1] empty, and leaves with 1 and 5. The default is shared, not copied, so a
    // mutable one keeps its changes from call to call, as in Python.
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i]) continue;
        if (!f.params[i].default_value) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", f.name.c_str(),
                         f.params[i].name.c_str());
            return false;
        }
        values[i] = f.params[i].default_value;
    }
    return true;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionData& f = *as_function(self)->data;
    std::vector<py::object> values;
    // bind_arguments has already set the TypeError, and a null result is how tp_call reports it.
    if (!bind_arguments(f, args, kwargs, values)) return nullptr;
    try {
        py::object result = f.impl(values);
        // The coroutine or generator shows the function's names, as its
        // Python counterpart does.
        if (is_coro(result)) {
            Coro coro(result);
            coro.named(f.py_name, f.qualname);
        } else if (is_async_gen(result)) {
            AsyncGen generator(result);
            generator.named(f.py_name, f.qualname);
        }
        // Gives the interpreter the reference that result owned, since tp_call must return a new
        // one.
        return result.release().ptr();
    } catch (...) {
        // The caller is C code in the interpreter, so no C++ exception may leave this function;
        // each becomes a Python error with a null result.
        set_python_error(std::current_exception());
    }
    return nullptr;
}

// Binds like a Python function: looked up on an instance it is a method.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    // The method object puts obj in front of the positional arguments. With parameters self and x,
    // obj.f(3) therefore reaches bind_arguments as (obj, 3).
    return PyMethod_New(self, obj);
}

// Uses the plain name, not the qualified one: a coroutine function get_item shows as <kavu async
// function get_item>.
PyObject* function_repr(PyObject* self) {
    const FunctionData& f = *as_function(self)->data;
    const char* kind = f.kind == FunctionKind::Plain       ? "function"
                       : f.kind == FunctionKind::Coroutine ? "async function"
                                                           : "async generator function";
    return PyUnicode_FromFormat("<kavu %s %s>", kind, f.name.c_str());
}

// The dict must be reported because it closes a cycle for a published function: its __globals__ is
// the module's dict, which holds the function in turn.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->dict);
    return 0;
}

int function_clear(PyObject* self) {
    // Py_CLEAR nulls the field before it drops the reference, so code run by that release finds no
    // stale pointer, and the same step in function_dealloc then does nothing.
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by the releases below can't traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    // Weak references are cleared while dict and data are still intact, because their callbacks
    // can run Python code.
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    PyObject_GC_Del(self);
}

#if PY_VERSION_HEX < 0x030A0000
// Coroutine and async generator functions pass isinstance(f, FunctionType);
// a plain one reports its own type.
PyObject* get_function_class(PyObject* self, void*) {
    if (as_function(self)->data->kind == FunctionKind::Plain) {
        // A getter returns a new reference, and Py_TYPE only lends one.
        Py_INCREF(Py_TYPE(self));
        return reinterpret_cast<PyObject*>(Py_TYPE(self));
    }
    PyObject* types = PyImport_ImportModule("types");
    if (types == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(types, "FunctionType");
    Py_DECREF(types);
    return cls;
}
#endif

PyGetSetDef function_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if PY_VERSION_HEX < 0x030A0000
                                 {"__class__", get_function_class, nullptr, nullptr, nullptr},
#endif
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Setting tp_flags also marks the type as done for ready_type_once. No tp_getattro is given, so
// PyType_Ready inherits object's generic lookup, which reads the dict at tp_dictoffset. tp_new is
// not inherited by a static type based directly on object, so calling kavu.function from Python
// raises TypeError and no object appears without its data.
void internal::ready_function_type() {
    ready_type_once(FunctionType, [](PyTypeObject& t) {
        t.tp_name = "kavu.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = "A function implemented in C++.";
        t.tp_dealloc = function_dealloc;
        t.tp_repr = function_repr;
        t.tp_call = function_call;
        t.tp_descr_get = function_get;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_getset = function_getset;
    });
}

namespace {

// A code object that is never run: it only carries the flag that tells a
// coroutine or async generator function from a plain one.
py::object marker_code(const std::string& name, const std::string& module_name, long kind_flag) {
    // The module name stands in for the file name, and the first line is 0.
    PyCodeObject* code = PyCode_NewEmpty(module_name.c_str(), name.c_str(), 0);
    if (code == nullptr) throw py::error_already_set();
    py::object empty = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
    const long flags = kind_flag | CO_OPTIMIZED | CO_NEWLOCALS;
    // PyCode_NewEmpty takes no flags and code objects are immutable, so replace makes a changed
    // copy. For a coroutine function co_flags becomes 0x80 | 0x1 | 0x2 = 0x83.
    return empty.attr("replace")(py::arg("co_flags") = flags);
}

}  // namespace

namespace detail {

// Reports the value's Python type, not the value: an int passed for name gives "get_item()
// argument 'name' has the wrong type: int".
void raise_argument_type(const char* function, const Param& p, const py::handle& value) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' has the wrong type: %s", function, p.name.c_str(),
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace detail

py::object builtin_type(const char* name) { return py::module_::import("builtins").attr(name); }

py::object generic_annotation(const char* builtin_name, std::initializer_list<py::object> arguments) {
    py::tuple items(arguments.size());
    std::size_t i = 0;
    for (const py::object& argument : arguments) items[i++] = argument;
#if PY_VERSION_HEX >= 0x03090000
    // Subscripting with a tuple passes several arguments at once: "tuple" with str and dict gives
    // tuple[str, dict].
    return builtin_type(builtin_name)[items];
#else
    std::string text = std::string(builtin_name) + "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) text += ", ";
        // Each argument must have a __name__ here; str and dict give the text "tuple[str, dict]".
        text += py::str(items[k].attr("__name__")).cast<std::string>();
    }
    return py::str(text + "]");
#endif
}

py::object make_function(const FunctionInfo& info, FunctionKind kind, std::vector<Param> params, FunctionImpl impl,
                         py::object return_annotation) {
    const std::string& name = info.name;
    const std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");

    py::list signature_params;
    py::dict annotations;
    py::list defaults;
    // Reads params, so it must run before they are moved into FunctionData. inspect's own empty
    // marker stands for an absent annotation or default, because None would be a legitimate value
    // for either.
    for (const Param& p : params) {
        py::object annotation = p.annotation ? p.annotation : empty;
        py::object default_value = p.default_value ? p.default_value : empty;
        signature_params.append(parameter(p.name, positional_or_keyword, py::arg("default") = default_value,
                                          py::arg("annotation") = annotation));
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        if (p.default_value) defaults.append(p.default_value);
    }
    py::object returns = return_annotation ? return_annotation : inspect.attr("Signature").attr("empty");
    if (return_annotation) annotations["return"] = return_annotation;
    // Signature raises ValueError when a required parameter follows one with a default, before any
    // function object exists. The order matters for __defaults__ too, which Python matches to the
    // last parameters.
    py::object signature = inspect.attr("Signature")(signature_params, py::arg("return_annotation") = returns);

    auto* data = new FunctionData{name, kind, std::move(params), std::move(impl), py::str(name), py::str(qualname)};
    FunctionObject* raw = PyObject_GC_New(FunctionObject, &FunctionType);
    if (raw == nullptr) {
        delete data;
        throw py::error_already_set();
    }
    // PyObject_GC_New leaves these fields uninitialised, and the collector may traverse the object
    // once it is tracked, so all three are set first.
    raw->data = data;
    raw->dict = PyDict_New();
    raw->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(raw));
    // From here the handle owns the object, and a later throw frees it and its data through
    // function_dealloc. That is why the check for a failed dict waits until the next line.
    py::object function = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    if (raw->dict == nullptr) throw py::error_already_set();

    const std::string module_name = py::str(info.module.attr("__name__"));
    py::dict attrs = py::reinterpret_borrow<py::dict>(raw->dict);
    attrs["__name__"] = py::str(name);
    attrs["__qualname__"] = py::str(qualname);
    attrs["__module__"] = py::str(module_name);
    attrs["__doc__"] = info.doc != nullptr ? py::object(py::str(info.doc)) : py::object(py::none());
    attrs["__signature__"] = signature;
    attrs["__annotations__"] = annotations;
    // Lists just the defaults that exist: for name without one and db with one, it is a tuple of
    // one item.
    attrs["__defaults__"] = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    attrs["__kwdefaults__"] = py::none();
    // typing.get_type_hints evaluates annotations given as text in this namespace.
    attrs["__globals__"] = info.module.attr("__dict__");
    // A plain function gets no __code__, so it fails inspect's function-like test.
    if (kind == FunctionKind::Plain) return function;

    attrs["__code__"] =
        marker_code(name, module_name, kind == FunctionKind::Coroutine ? CO_COROUTINE : CO_ASYNC_GENERATOR);
    if (kind == FunctionKind::Coroutine) {
        py::module_ coroutines = py::module_::import("asyncio.coroutines");
        // asyncio compares by identity, so the attribute must be this very marker object.
        if (py::hasattr(coroutines, "_is_coroutine")) attrs["_is_coroutine"] = coroutines.attr("_is_coroutine");
        if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
    }
    return function;
}

}  // namespace kavu::bridge
