// The `kavu.coroutine` type: a C++ coroutine frame behind CPython's coroutine
// protocol. The driving loop follows genobject.c's `yield from` (gen_send_ex,
// gen_throw, gen_close) so that asyncio sees no difference from `async def`.
#include "bridge/coroutine.hpp"

#include <pybind11/detail/exception_translation.h>

namespace kavu::bridge {

namespace {

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<CoroPromise> frame;  // empty once finished or closed
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    bool started;
    bool running;
};

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// Py_NewRef arrived in 3.10.
inline PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// One step of the delegated iterator or of our own frame.
enum class Step { Yield, Return, Error };

Step advance(CoroObject* self, PyObject* value, bool throwing, PyObject** out);

// Reads the value out of the StopIteration that is the current error.
Step take_stop_iteration(PyObject** out) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* result = nullptr;
    if (value != nullptr) result = PyObject_GetAttrString(value, "value");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (result == nullptr) return Step::Error;
    *out = result;
    return Step::Return;
}

// Classifies what an iterator call returned: a value is a yield, NULL with
// no error or StopIteration is a return, anything else an error.
Step classify(PyObject* r, PyObject** out) {
    if (r != nullptr) {
        *out = r;
        return Step::Yield;
    }
    if (!PyErr_Occurred()) {
        *out = new_ref(Py_None);
        return Step::Return;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) return take_stop_iteration(out);
    return Step::Error;
}

Step iterator_send(PyObject* it, PyObject* value, PyObject** out) {
    if (Py_TYPE(it) == &CoroType) return advance(as_coro(it), value, false, out);
#if PY_VERSION_HEX >= 0x030A0000
    switch (PyIter_Send(it, value, out)) {
        case PYGEN_NEXT: return Step::Yield;
        case PYGEN_RETURN: return Step::Return;
        default: return Step::Error;
    }
#else
    PyObject* r;
    if (value == Py_None && Py_TYPE(it)->tp_iternext != nullptr)
        r = Py_TYPE(it)->tp_iternext(it);
    else
        r = PyObject_CallMethod(it, "send", "O", value);
    return classify(r, out);
#endif
}

// Throws the current error into the iterator. An iterator without throw()
// leaves the error set, so it is raised at our own await point instead.
Step iterator_throw(PyObject* it, PyObject** out) {
    if (Py_TYPE(it) == &CoroType) return advance(as_coro(it), nullptr, true, out);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* method = PyObject_GetAttrString(it, "throw");
    if (method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return Step::Error;
        }
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return Step::Error;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* r = PyObject_CallFunctionObjArgs(method, value, nullptr);
    Py_DECREF(method);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return classify(r, out);
}

// The frame has run to its end: hand over its result or its exception and
// free it (its locals are released here, with the GIL held).
Step finish(CoroObject* self, PyObject** out) {
    CoroPromise& p = self->frame.promise();
    std::exception_ptr error = std::move(p.error);
    PyObject* result = p.result;
    p.result = nullptr;
    self->frame.destroy();
    self->frame = nullptr;
    if (!error) {
        *out = result != nullptr ? result : new_ref(Py_None);
        return Step::Return;
    }
    Py_XDECREF(result);
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception left a coroutine");
        }
    }
    // As PEP 479: a StopIteration escaping the body must not end the caller.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr) PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, new_ref(value));
        PyException_SetContext(v2, value);
        PyErr_Restore(t2, v2, tb2);
    }
    return Step::Error;
}

// Drives the frame until it yields to the event loop or finishes.
// `throwing`: the current error is to be thrown in instead of `value` sent.
Step advance(CoroObject* self, PyObject* value, bool throwing, PyObject** out) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return Step::Error;
    }
    if (!self->frame) {
        if (!throwing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    CoroPromise& p = self->frame.promise();
    if (!self->started) {
        if (throwing) {  // like a never-started generator: the body never runs
            self->frame.destroy();
            self->frame = nullptr;
            return Step::Error;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return Step::Error;
        }
        self->started = true;
    } else if (p.awaiting == nullptr && !throwing) {
        PyErr_SetString(PyExc_SystemError, "coroutine suspended without an awaitable");
        return Step::Error;
    }

    self->running = true;
    bool resume = !p.awaiting && !throwing;  // first start
    while (true) {
        if (!resume) {
            if (p.awaiting != nullptr) {
                PyObject* r = nullptr;
                Step st = throwing ? iterator_throw(p.awaiting, &r) : iterator_send(p.awaiting, value, &r);
                if (st == Step::Yield) {
                    self->running = false;
                    *out = r;
                    return Step::Yield;
                }
                Py_CLEAR(p.awaiting);
                if (st == Step::Return)
                    Py_XSETREF(p.sent, r);
                else
                    p.thrown.fetch();
            } else {
                p.thrown.fetch();  // thrown straight at our own await point
            }
        }
        resume = false;
        throwing = false;
        value = Py_None;
        self->frame.resume();
        if (self->frame.done()) {
            self->running = false;
            return finish(self, out);
        }
        // Suspended on a new awaitable: start it with send(None).
    }
}

PyObject* set_stop_iteration(PyObject* result) {
    PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, result, nullptr);
    Py_DECREF(result);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* to_python(Step st, PyObject* out) {
    switch (st) {
        case Step::Yield: return out;
        case Step::Return: return set_stop_iteration(out);
        default: return nullptr;
    }
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    Step st = advance(as_coro(self), value, false, &out);
    return to_python(st, out);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

// throw(value), throw(type[, value[, traceback]]) as generators accept them.
PyObject* coro_throw(PyObject* self, PyObject* args) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    if (value == Py_None) value = nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value != nullptr ? value : Py_None);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb != nullptr) {
        PyObject *t, *v, *old_tb;
        PyErr_Fetch(&t, &v, &old_tb);
        PyErr_NormalizeException(&t, &v, &old_tb);
        Py_XDECREF(old_tb);
        PyException_SetTraceback(v, tb);
        PyErr_Restore(t, v, new_ref(tb));
    }
    PyObject* out = nullptr;
    Step st = advance(as_coro(self), nullptr, true, &out);
    return to_python(st, out);
}

// close(): GeneratorExit at the await point, after closing what is awaited.
PyObject* coro_close_impl(CoroObject* self) {
    if (!self->frame) Py_RETURN_NONE;
    if (!self->started) {
        self->frame.destroy();
        self->frame = nullptr;
        Py_RETURN_NONE;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    CoroPromise& p = self->frame.promise();
    bool closing_failed = false;
    if (p.awaiting != nullptr) {
        PyObject* sub = p.awaiting;
        p.awaiting = nullptr;
        PyObject* r;
        self->running = true;
        if (Py_TYPE(sub) == &CoroType) {
            r = coro_close_impl(as_coro(sub));
        } else {
            PyObject* method = PyObject_GetAttrString(sub, "close");
            if (method == nullptr) {
                PyErr_Clear();
                r = new_ref(Py_None);
            } else {
                r = PyObject_CallObject(method, nullptr);
                Py_DECREF(method);
            }
        }
        self->running = false;
        Py_DECREF(sub);
        if (r == nullptr) closing_failed = true;  // throw that error in instead
        Py_XDECREF(r);
    }
    if (!closing_failed) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    Step st = advance(self, nullptr, true, &out);
    if (st == Step::Yield) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (st == Step::Return) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

PyObject* coro_await(PyObject* self) { return new_ref(self); }

void coro_finalize(PyObject* self_) {
    CoroObject* self = as_coro(self_);
    if (!self->frame) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!self->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(self_);
        // Free the frame now: its arguments may hold the objects of a cycle.
        self->frame.destroy();
        self->frame = nullptr;
    } else {
        PyObject* r = coro_close_impl(self);
        if (r == nullptr)
            PyErr_WriteUnraisable(self_);
        else
            Py_DECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self_, visitproc visit, void* arg) {
    CoroObject* self = as_coro(self_);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    if (self->frame) return self->frame.promise().traverse(visit, arg);
    return 0;
}

int coro_clear(PyObject* self_) {
    CoroObject* self = as_coro(self_);
    if (self->frame) self->frame.promise().clear_references();
    return 0;
}

void coro_dealloc(PyObject* self_) {
    CoroObject* self = as_coro(self_);
    PyObject_GC_UnTrack(self_);
    if (PyObject_CallFinalizerFromDealloc(self_) < 0) return;  // resurrected
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(self_);
    if (self->frame) {
        self->frame.destroy();
        self->frame = nullptr;
    }
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyObject_GC_Del(self_);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<kavu.coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return new_ref(as_coro(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return new_ref(as_coro(self)->qualname); }

int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, new_ref(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_coro(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_text(&as_coro(self)->qualname, v, "__qualname__"); }

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }
PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    PyObject* a = c->frame ? c->frame.promise().awaiting : nullptr;
    return new_ref(a != nullptr ? a : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr
#if PY_VERSION_HEX >= 0x030A0000
                             ,
                             nullptr
#endif
};

// The iterator that `await x` delegates to, as the interpreter computes it.
py::object awaitable_iterator(const py::object& awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o) || Py_TYPE(o) == &CoroType) return awaitable;
    if (PyGen_CheckExact(o)) {  // a generator-based coroutine (types.coroutine)
        py::object code = awaitable.attr("gi_code");
        long flags = code.attr("co_flags").cast<long>();
        if (flags & CO_ITERABLE_COROUTINE) return awaitable;
    }
    unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }
    PyObject* it = am_await(o);
    if (it == nullptr) throw py::error_already_set();
    if (PyCoro_CheckExact(it) || Py_TYPE(it) == &CoroType) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(it);
}

}  // namespace

// ---- PendingError -----------------------------------------------------------

void PendingError::fetch() noexcept {
    clear();
    PyErr_Fetch(&type_, &value_, &traceback_);
}

void PendingError::restore() noexcept {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::clear() noexcept {
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(traceback_);
}

int PendingError::traverse(visitproc visit, void* arg) const {
    Py_VISIT(type_);
    Py_VISIT(value_);
    Py_VISIT(traceback_);
    return 0;
}

// ---- Awaiter ------------------------------------------------------------------

bool Awaiter::await_ready() {
    iterator_ = awaitable_iterator(awaitable_);
    return false;
}

void Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    Py_XSETREF(promise_.awaiting, iterator_.release().ptr());
    awaitable_ = py::object();
}

py::object Awaiter::await_resume() {
    if (promise_.thrown) {
        promise_.thrown.restore();
        throw py::error_already_set();
    }
    PyObject* sent = promise_.sent;
    promise_.sent = nullptr;
    if (sent == nullptr) return py::none();
    return py::reinterpret_steal<py::object>(sent);
}

// ---- Coro / promise -------------------------------------------------------------

Coro& Coro::named(py::str name, py::str qualname) & {
    if (is_coro(object_)) {
        CoroObject* c = as_coro(object_.ptr());
        Py_XSETREF(c->name, name.release().ptr());
        Py_XSETREF(c->qualname, qualname.release().ptr());
    }
    return *this;
}

CoroPromise::~CoroPromise() {
    held.clear();  // the parameter copies are destroyed by the frame itself
    clear_references();
}

void CoroPromise::clear_references() noexcept {
    for (py::object* arg : held) *arg = py::none();
    held.clear();
    Py_CLEAR(awaiting);
    Py_CLEAR(sent);
    Py_CLEAR(result);
    thrown.clear();
}

int CoroPromise::traverse(visitproc visit, void* arg) const {
    for (const py::object* held_arg : held) Py_VISIT(held_arg->ptr());
    Py_VISIT(awaiting);
    Py_VISIT(sent);
    Py_VISIT(result);
    return thrown.traverse(visit, arg);
}

Coro CoroPromise::get_return_object() {
    if (CoroType.tp_flags == 0) throw std::logic_error("kavu.bridge.install() was not called");
    CoroObject* o = PyObject_GC_New(CoroObject, &CoroType);
    if (o == nullptr) throw py::error_already_set();
    o->frame = std::coroutine_handle<CoroPromise>::from_promise(*this);
    o->name = PyUnicode_FromString("coroutine");
    o->qualname = new_ref(o->name);
    o->weakrefs = nullptr;
    o->started = false;
    o->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
    return Coro(py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o)));
}

bool is_coro(py::handle object) noexcept { return object && Py_TYPE(object.ptr()) == &CoroType; }

void install(py::module_& module) {
    if (CoroType.tp_flags == 0) {
        CoroType.tp_name = "kavu.coroutine";
        CoroType.tp_basicsize = sizeof(CoroObject);
        CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
        CoroType.tp_doc = "A coroutine implemented in C++.";
        CoroType.tp_dealloc = coro_dealloc;
        CoroType.tp_repr = coro_repr;
        CoroType.tp_as_async = &coro_async;
        CoroType.tp_traverse = coro_traverse;
        CoroType.tp_clear = coro_clear;
        CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
        CoroType.tp_iternext = coro_iternext;
        CoroType.tp_methods = coro_methods;
        CoroType.tp_getset = coro_getset;
        CoroType.tp_finalize = coro_finalize;
        if (PyType_Ready(&CoroType) < 0) {
            CoroType.tp_flags = 0;
            throw py::error_already_set();
        }
        // Make the abstract base class certain, not just duck-typed.
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(
            py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    }
    (void)module;
}

}  // namespace kavu::bridge
