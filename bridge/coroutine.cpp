// The `kavu.coroutine` type: a C++ coroutine frame behind CPython's coroutine
// protocol. The driving loop follows genobject.c's `yield from` (gen_send_ex,
// gen_throw, gen_close) so that asyncio sees no difference from `async def`.
#include "bridge/coroutine.hpp"

#include "bridge/detail/frame.hpp"
#include "bridge/detail/type_ready.hpp"
#include "bridge/detail/types.hpp"
#include "bridge/error.hpp"

namespace kavu::bridge {

using namespace internal;

namespace {

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};

constexpr const char* CANNOT_REUSE_COROUTINE = "cannot reuse already awaited coroutine";

// A frame this driver runs directly when it is awaited (a kavu.coroutine).
bool is_our_frame(PyObject* o) { return Py_TYPE(o) == &CoroType; }

// Reads the value out of the StopIteration that is the current error.
Step take_stop_iteration(PyObject** out) {
    // Fetched and normalised first, because the pending value may still be the bare argument and
    // not yet an exception instance with a `value` attribute. StopIteration(5) comes out as 5.
    PendingError stop;
    stop.fetch();
    stop.normalize();
    PyObject* result = stop.value() != nullptr ? PyObject_GetAttrString(stop.value(), "value") : nullptr;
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
    // tp_iternext may signal the end by returning NULL without setting an error; that counts as a
    // return of None.
    if (!PyErr_Occurred()) {
        *out = new_ref(Py_None);
        return Step::Return;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) return take_stop_iteration(out);
    return Step::Error;
}

// Sends one value into an awaited iterator and reports where it stopped; *out then owns a
// reference, except after Error. A frame of our own is advanced directly, so its result needs no
// StopIteration on the way.
Step iterator_send(PyObject* it, PyObject* value, PyObject** out) {
    if (is_our_frame(it)) return advance(as_frame(it), value, false, out);
#if PY_VERSION_HEX >= 0x030A0000
    switch (PyIter_Send(it, value, out)) {
        case PYGEN_NEXT:
            return Step::Yield;
        case PYGEN_RETURN:
            return Step::Return;
        default:
            return Step::Error;
    }
#else
    // Plain iterators have no send(), so None goes through tp_iternext and only other values need
    // the method.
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
    if (is_our_frame(it)) return advance(as_frame(it), nullptr, true, out);
    // Held aside during the lookup, so that a missing throw() is told apart from the error being
    // thrown. A lookup that fails with something other than AttributeError replaces that error.
    PendingError thrown;
    thrown.fetch();
    PyObject* method = PyObject_GetAttrString(it, "throw");
    if (method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Step::Error;
        PyErr_Clear();
        thrown.restore();
        return Step::Error;
    }
    thrown.normalize();
    PyObject* r = PyObject_CallFunctionObjArgs(method, thrown.value(), nullptr);
    Py_DECREF(method);
    return classify(r, out);
}

// Closes an awaited iterator: ours directly, others through close() if any.
PyObject* iterator_close(PyObject* it) {
    // Gives None on success and null with an error set otherwise; throw_close() does the work for
    // our own frames.
    if (is_our_frame(it)) {
        PyObject* out = nullptr;
        Step st = throw_close(as_frame(it), &out);
        if (st == Step::Yield || st == Step::Produce) {
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, as_frame(it)->texts->ignored_exit);
            return nullptr;
        }
        if (st == Step::Return) {
            Py_DECREF(out);
            Py_RETURN_NONE;
        }
        // GeneratorExit is also what throw_close() reports for an unstarted or finished frame, so
        // close() on those succeeds quietly.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    PyObject* method = PyObject_GetAttrString(it, "close");
    if (method == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject* r = PyObject_CallObject(method, nullptr);
    Py_DECREF(method);
    return r;
}

// The frame has run to its end: hand over its result or its exception and
// free it (its locals are released here, with the GIL held).
Step finish(FrameObject* self, PyObject** out) {
    // The promise lives inside the frame, so error and result are moved out before destroy_frame()
    // ends both.
    PromiseBase& p = *self->promise;
    std::exception_ptr error = std::move(p.error);
    PyObject* result = p.result;
    p.result = nullptr;
    self->destroy_frame();
    if (!error) {
        *out = result != nullptr ? result : new_ref(Py_None);
        return Step::Return;
    }
    Py_XDECREF(result);
    set_python_error(error);
    // As PEP 479: a StopIteration escaping the body must not end the caller.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The StopIteration becomes cause and context of a new RuntimeError. Both setters steal a
        // reference, hence the two new_ref() calls; both errors are normalised first, as the
        // setters need instances.
        PendingError stop;
        stop.fetch();
        stop.normalize();
        PyErr_SetString(PyExc_RuntimeError, self->texts->raised_stop);
        PendingError replacement;
        replacement.fetch();
        replacement.normalize();
        PyException_SetCause(replacement.value(), new_ref(stop.value()));
        PyException_SetContext(replacement.value(), new_ref(stop.value()));
        replacement.restore();
    }
    return Step::Error;
}

// Translates the driver's answer into the coroutine protocol: a yielded object is returned, and a
// body that ends with co_return 3 raises StopIteration(3).
PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    switch (advance(as_frame(self), value, false, &out)) {
        case Step::Yield:
            return out;
        case Step::Return:
            return set_stop_iteration(out);
        default:
            return nullptr;
    }
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

PyObject* coro_throw(PyObject* self, PyObject* args) {
    if (!set_thrown_error(args, "throw")) return nullptr;
    PyObject* out = nullptr;
    switch (advance(as_frame(self), nullptr, true, &out)) {
        case Step::Yield:
            return out;
        case Step::Return:
            return set_stop_iteration(out);
        default:
            return nullptr;
    }
}

PyObject* coro_close(PyObject* self, PyObject*) { return iterator_close(self); }

PyObject* coro_await(PyObject* self) { return new_ref(self); }

// Runs from frame_dealloc() or the collector. A finished coroutine needs nothing; an unstarted one
// is warned about and freed; a suspended one is closed so that its clean-up runs.
void coro_finalize(PyObject* self_) {
    FrameObject* self = as_frame(self_);
    if (!self->frame) return;
    PendingError in_flight;  // finalisers keep the current error as they found it
    in_flight.fetch();
    if (!self->started) {
        // The result is negative when a warning filter turns the warning into an exception, which
        // a finaliser cannot raise.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(self_);
        // Free the frame now: its arguments may hold the objects of a cycle.
        self->destroy_frame();
    } else {
        PyObject* r = iterator_close(self_);
        if (r == nullptr)
            PyErr_WriteUnraisable(self_);
        else
            Py_DECREF(r);
    }
    in_flight.restore();
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<kavu.coroutine object %S at %p>", as_frame(self)->qualname, self);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods coro_async = async_slots(coro_await, nullptr, nullptr);

// The iterator that `await x` delegates to, as the interpreter computes it.
py::object awaitable_iterator(const py::object& awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o) || is_our_frame(o)) return awaitable;
    if (PyGen_CheckExact(o)) {  // a generator-based coroutine (types.coroutine)
        // Without the flag a generator falls through to the slot check, where it has no am_await
        // and is refused.
        py::object code = awaitable.attr("gi_code");
        long flags = code.attr("co_flags").cast<long>();
        if (flags & CO_ITERABLE_COROUTINE) return awaitable;
    }
    // The slot belongs to the type, so an __await__ stored on an instance is not considered.
    unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }
    PyObject* it = am_await(o);
    if (it == nullptr) throw py::error_already_set();
    if (PyCoro_CheckExact(it) || is_our_frame(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(it)) {
        // The message reads the type's name, so it is formatted before the iterator is released.
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(it);
}

PyObject* get_name(PyObject* self, void*) { return new_ref(as_frame(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return new_ref(as_frame(self)->qualname); }

// Shared setter. `del obj.__name__` arrives as a null value and is refused like a non-string; a
// good value is stored before the old one is released.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*slot, new_ref(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_frame(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) { return set_text(&as_frame(self)->qualname, v, "__qualname__"); }

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_frame(self)->running); }
PyObject* get_await(PyObject* self, void*) {
    FrameObject* c = as_frame(self);
    PyObject* a = c->promise != nullptr ? c->promise->awaiting : nullptr;
    return new_ref(a != nullptr ? a : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

void set_name_of(const py::object& object, py::str name, py::str qualname) {
    FrameObject* c = as_frame(object.ptr());
    Py_XSETREF(c->name, name.release().ptr());
    Py_XSETREF(c->qualname, qualname.release().ptr());
}

}  // namespace

// ---- the driver (shared with async generators) ---------------------------------

namespace internal {

// Drives the frame to its next stop. With throwing set the input is the current Python error and
// value is not used; on Yield, Produce and Return *out owns a reference, on Error a Python error
// is set. Example: a body awaits x and returns 3. The first call starts the body, which suspends
// with x's iterator in p.awaiting, and passes on what that yields; a later call sends into the
// iterator, stores its result in p.sent, resumes the body and gets Return with 3.
Step advance(FrameObject* self, PyObject* value, bool throwing, PyObject** out) {
    // Reached when code run by the body or by an awaited object drives this same frame again;
    // resuming a coroutine that is not suspended is undefined in C++.
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, self->texts->already_executing);
        return Step::Error;
    }
    // An error thrown into a finished frame stays set and comes straight back to the caller.
    if (!self->frame) {
        // Only a coroutine gets here finished: an async generator's steps
        // answer for an exhausted generator themselves.
        if (!throwing) PyErr_SetString(PyExc_RuntimeError, CANNOT_REUSE_COROUTINE);
        return Step::Error;
    }
    PromiseBase& p = *self->promise;
    bool resume_now = false;
    if (!self->started) {
        if (throwing) {  // like a never-started generator: the body never runs
            self->destroy_frame();
            return Step::Error;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, self->texts->just_started);
            return Step::Error;
        }
        self->started = true;
        resume_now = true;
    } else if (self->at_yield) {
        // Resuming a co_yield: the sent value or thrown error is its result.
        self->at_yield = false;
        if (throwing)
            p.thrown.fetch();
        else
            Py_XSETREF(p.sent, new_ref(value));
        resume_now = true;
    }

    // Set for the whole loop and reset before each return, so a nested call is refused by the
    // check at the top.
    self->running = true;
    while (true) {
        if (!resume_now) {
            if (p.awaiting != nullptr) {
                PyObject* r = nullptr;
                Step st = throwing ? iterator_throw(p.awaiting, &r) : iterator_send(p.awaiting, value, &r);
                // The body stays suspended; only the iterator moved, and its object goes up to the
                // caller.
                if (st == Step::Yield) {
                    self->running = false;
                    *out = r;
                    return Step::Yield;
                }
                // The iterator has ended. Its result or its error is left in the promise, where
                // await_resume() picks it up once the frame is resumed.
                Py_CLEAR(p.awaiting);
                if (st == Step::Return)
                    Py_XSETREF(p.sent, r);
                else
                    p.thrown.fetch();
            } else if (throwing) {
                p.thrown.fetch();  // thrown straight at our own await point
            }
        }
        // The caller's input is used up after one delivery, so an iterator the body awaits next
        // starts with None and no error.
        resume_now = false;
        throwing = false;
        value = Py_None;
        self->frame.resume();
        if (self->frame.done()) {
            self->running = false;
            return finish(self, out);
        }
        // The reference moves to the caller, and at_yield makes the next call deliver its input to
        // the co_yield and not to an awaited iterator.
        if (p.produced != nullptr) {  // co_yield
            self->running = false;
            self->at_yield = true;
            *out = p.produced;
            p.produced = nullptr;
            return Step::Produce;
        }
        // Suspended on a new awaitable: start it with send(None).
    }
}

// Closes what the body awaits, then throws GeneratorExit into the body. Error with GeneratorExit
// set is the clean outcome; a finished or unstarted frame gives it too, so that callers have one
// case to handle.
Step throw_close(FrameObject* self, PyObject** out) {
    if (!self->frame) {
        PyErr_SetNone(PyExc_GeneratorExit);
        return Step::Error;
    }
    if (!self->started) {
        self->destroy_frame();
        PyErr_SetNone(PyExc_GeneratorExit);
        return Step::Error;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, self->texts->already_executing);
        return Step::Error;
    }
    PromiseBase& p = *self->promise;
    bool closing_failed = false;
    if (p.awaiting != nullptr) {
        // Taken out of the promise so that advance() below finds nothing to delegate to and throws
        // at the body's own await point. `running` keeps the iterator's close() from re-entering
        // this frame.
        PyObject* sub = p.awaiting;
        p.awaiting = nullptr;
        self->running = true;
        PyObject* r = iterator_close(sub);
        self->running = false;
        Py_DECREF(sub);
        if (r == nullptr) closing_failed = true;  // throw that error in instead
        Py_XDECREF(r);
    }
    if (!closing_failed) PyErr_SetNone(PyExc_GeneratorExit);
    return advance(self, nullptr, true, out);
}

PyObject* new_frame_object(PyTypeObject* type, std::coroutine_handle<> frame, PromiseBase* promise,
                           const FrameTexts& texts) {
    if (type->tp_flags == 0) {
        PyErr_SetString(PyExc_SystemError, "kavu.bridge.install() was not called");
        return nullptr;
    }
    FrameObject* o = PyObject_GC_New(FrameObject, type);
    if (o == nullptr) return nullptr;
    o->texts = &texts;
    o->frame = frame;
    o->promise = promise;
    o->name = PyUnicode_FromString(texts.kind);
    o->qualname = new_ref(o->name);
    o->weakrefs = nullptr;
    o->started = false;
    o->running = false;
    o->at_yield = false;
    o->running_async = false;
    // Last, since the collector may traverse the object from here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
    return reinterpret_cast<PyObject*>(o);
}

int frame_traverse(PyObject* self_, visitproc visit, void* arg) {
    FrameObject* self = as_frame(self_);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    // The collector sees what the promise records; objects held by other locals of the C++ body
    // are out of its view.
    if (self->promise != nullptr) return self->promise->traverse(visit, arg);
    return 0;
}

int frame_clear(PyObject* self_) {
    FrameObject* self = as_frame(self_);
    if (self->promise != nullptr) self->promise->clear_references();
    return 0;
}

void frame_dealloc(PyObject* self_) {
    FrameObject* self = as_frame(self_);
    PyObject_GC_UnTrack(self_);
    // The finaliser can run Python code that stores a new reference to the object; it must then
    // stay intact.
    if (PyObject_CallFinalizerFromDealloc(self_) < 0) return;  // resurrected
    if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(self_);
    self->destroy_frame();
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyObject_GC_Del(self_);
}

PyGetSetDef frame_getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                              {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                              {"cr_running", get_running, nullptr, nullptr, nullptr},
                              {"cr_await", get_await, nullptr, nullptr, nullptr},
                              {"cr_frame", get_none, nullptr, nullptr, nullptr},
                              {"cr_code", get_none, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Turns throw()'s arguments into the current Python error. Both outcomes leave an error set: on
// true the one to throw, on false a complaint about the arguments, so callers have to check the
// result.
bool set_thrown_error(PyObject* args, const char* fname) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, fname, 1, 3, &type, &value, &tb)) return false;
    if (value == Py_None) value = nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_Format(PyExc_TypeError, "%s() third argument must be a traceback object", fname);
        return false;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value != nullptr ? value : Py_None);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return false;
    }
    // Normalised first so that the traceback can be put on the exception instance as well as in
    // the pending triple.
    if (tb != nullptr) {
        PendingError thrown;
        thrown.fetch();
        thrown.normalize();
        thrown.set_traceback(tb);
        thrown.restore();
    }
    return true;
}

// Takes over the reference to result and returns null, so that slots can return the call directly.
PyObject* set_stop_iteration(PyObject* result) {
    // Built by hand because a tuple given to PyErr_SetObject() is unpacked into arguments when the
    // error is normalised: (1, 2) would become StopIteration(1, 2), whose value is 1.
    PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, result, nullptr);
    Py_DECREF(result);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

}  // namespace internal

// ---- PendingError -----------------------------------------------------------

void PendingError::fetch() noexcept {
    // PyErr_Fetch() overwrites the three pointers, so references still held are dropped first.
    clear();
    PyErr_Fetch(&type_, &value_, &traceback_);
}

// Makes value_ an exception instance. PyErr_NormalizeException() does not store the traceback on
// it, so that is done here.
void PendingError::normalize() noexcept {
    if (type_ == nullptr) return;
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    if (traceback_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, traceback_);
}

void PendingError::set_traceback(PyObject* traceback) noexcept {
    Py_XINCREF(traceback);
    Py_XSETREF(traceback_, traceback);
    if (value_ != nullptr && PyExceptionInstance_Check(value_)) PyException_SetTraceback(value_, traceback);
}

// PyErr_Restore() takes over the references, so the pointers are only reset. Restoring an empty
// holder clears the current error, which the finalisers rely on to end as they began.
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

// ---- awaiters -------------------------------------------------------------------

namespace {

// The value of a co_await or co_yield: a stored error is rethrown in the body, otherwise the sent
// value is moved out, with None standing for nothing sent. What is delivered is also removed, so
// the next await does not see it again.
py::object resume_result(PromiseBase& promise) {
    if (promise.thrown) {
        promise.thrown.restore();
        throw py::error_already_set();
    }
    PyObject* sent = promise.sent;
    promise.sent = nullptr;
    if (sent == nullptr) return py::none();
    return py::reinterpret_steal<py::object>(sent);
}

}  // namespace

// The iterator is fetched here because this may throw into the body, which the noexcept
// await_suspend() cannot. Returning false suspends the body each time, leaving it to advance() to
// drive the iterator.
bool Awaiter::await_ready() {
    iterator_ = awaitable_iterator(awaitable_);
    return false;
}

void Awaiter::await_suspend(std::coroutine_handle<>) noexcept {
    // advance() finds the iterator here as soon as resume() returns.
    Py_XSETREF(promise_.awaiting, iterator_.release().ptr());
    awaitable_ = py::object();
}

py::object Awaiter::await_resume() { return resume_result(promise_); }

py::object YieldAwaiter::await_resume() { return resume_result(promise_); }

// ---- Coro / promises ---------------------------------------------------------------

Coro& Coro::named(py::str name, py::str qualname) & {
    if (is_coro(object_)) set_name_of(object_, std::move(name), std::move(qualname));
    return *this;
}

PromiseBase::~PromiseBase() {
    held.clear();  // the parameter copies are destroyed by the frame itself
    clear_references();
}

void PromiseBase::clear_references() noexcept {
    // None and not a null object, so that a body resumed afterwards still finds something valid in
    // its arguments.
    for (py::object* arg : held) *arg = py::none();
    held.clear();
    Py_CLEAR(awaiting);
    Py_CLEAR(sent);
    Py_CLEAR(produced);
    Py_CLEAR(result);
    thrown.clear();
}

int PromiseBase::traverse(visitproc visit, void* arg) const {
    for (const py::object* held_arg : held) Py_VISIT(held_arg->ptr());
    Py_VISIT(awaiting);
    Py_VISIT(sent);
    Py_VISIT(produced);
    Py_VISIT(result);
    return thrown.traverse(visit, arg);
}

Coro CoroPromise::get_return_object() {
    auto frame = std::coroutine_handle<CoroPromise>::from_promise(*this);
    PyObject* o = new_frame_object(&CoroType, frame, this, COROUTINE_TEXTS);
    if (o == nullptr) throw py::error_already_set();
    return Coro(py::reinterpret_steal<py::object>(o));
}

bool is_coro(py::handle object) noexcept { return object && Py_TYPE(object.ptr()) == &CoroType; }

void internal::ready_coroutine_type() {
    ready_type_once(CoroType, [](PyTypeObject& t) {
        t.tp_name = "kavu.coroutine";
        t.tp_basicsize = sizeof(FrameObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
        t.tp_doc = "A coroutine implemented in C++.";
        t.tp_dealloc = frame_dealloc;
        t.tp_repr = coro_repr;
        t.tp_as_async = &coro_async;
        t.tp_traverse = frame_traverse;
        t.tp_clear = frame_clear;
        t.tp_weaklistoffset = offsetof(FrameObject, weakrefs);
        // coro_await() returns the coroutine itself, and the interpreter's `await` accepts that
        // only if it is an iterator, which this slot makes it.
        t.tp_iternext = coro_iternext;
        t.tp_methods = coro_methods;
        t.tp_getset = frame_getset;
        t.tp_finalize = coro_finalize;
    });
    // Make the abstract base class certain, not just duck-typed (registering
    // twice is harmless).
    py::module_::import("collections.abc")
        .attr("Coroutine")
        .attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroType)));
}

}  // namespace kavu::bridge
