// `kavu.async_generator`: a C++ frame that both awaits and yields, behind the
// asynchronous generator protocol (__anext__, asend, athrow, aclose), so that
// `async for` and contextlib.asynccontextmanager take it for a native one.
// Each of those calls returns an awaitable step object, as genobject.c's
// async_gen_asend / async_gen_athrow do.
#include "bridge/detail/types.hpp"

#include "bridge/coroutine.hpp"
#include "bridge/detail/frame.hpp"
#include "bridge/detail/type_ready.hpp"

namespace kavu::bridge {

using namespace internal;

namespace {

PyTypeObject AsyncGenType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject StepType = {PyVarObject_HEAD_INIT(nullptr, 0)};

enum class Mode { Send, Throw, Close };
// Init: not driven yet; Iter: driven and holding the generator's running_async flag; Done: spent.
// A step moves forward through these and does not go back, and only a step in Iter may clear the
// flag.
enum class State { Init, Iter, Done };

// CPython's words for a step awaited twice, or started while another step of
// the same generator is still being awaited.
struct StepTexts {
    const char* reused;
    const char* already_running;
};
constexpr StepTexts SEND_TEXTS = {"cannot reuse already awaited __anext__()/asend()",
                                  "anext(): asynchronous generator is already running"};
constexpr StepTexts THROW_TEXTS = {"cannot reuse already awaited aclose()/athrow()",
                                   "athrow(): asynchronous generator is already running"};
constexpr StepTexts CLOSE_TEXTS = {"cannot reuse already awaited aclose()/athrow()",
                                   "aclose(): asynchronous generator is already running"};

const StepTexts& texts_of(Mode mode) {
    return mode == Mode::Send ? SEND_TEXTS : mode == Mode::Throw ? THROW_TEXTS : CLOSE_TEXTS;
}

// The awaitable of one __anext__()/asend()/athrow()/aclose() call.
struct StepObject {
    PyObject_HEAD
    PyObject* gen;        // strong
    PyObject* value;      // strong: the value to send first (Send)
    // Owned by the step: gen_athrow() attaches it, step_dealloc() deletes it, and it stays null in
    // the other modes.
    PendingError* error;  // the exception to throw first (Throw)
    Mode mode;
    State state;
};

StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

// Makes a step without touching the generator, which moves when the step is first driven. The
// arguments are borrowed; the step takes its own references, and a null value is stored as None.
PyObject* new_step(PyObject* gen, Mode mode, PyObject* value) {
    StepObject* s = PyObject_GC_New(StepObject, &StepType);
    if (s == nullptr) return nullptr;
    s->gen = new_ref(gen);
    s->value = new_ref(value != nullptr ? value : Py_None);
    s->error = nullptr;
    s->mode = mode;
    s->state = State::Init;
    // Tracked last, since the collector may call step_traverse() as soon as the object is tracked
    // and must find every field set.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

constexpr const char* ASYNC_GENERATOR_RAISED_STOP = "async generator raised StopAsyncIteration";

// The step is over: the generator is free for the next one.
void finish_step(StepObject* self) {
    // A step that was refused or not yet driven is still in Init and must leave the flag alone:
    // another step may be holding it. gen is null once step_clear() has run.
    if (self->state == State::Iter && self->gen != nullptr) as_frame(self->gen)->running_async = false;
    self->state = State::Done;
}

// Maps where the generator stopped onto what this awaitable reports.
PyObject* report(StepObject* self, Step st, PyObject* out) {
    // Not the end of the step: the state stays Iter, running_async stays set, and the awaited
    // object goes up to whoever drives the step, whose next send() comes back here.
    if (st == Step::Yield) return out;  // an await inside the generator
    finish_step(self);
    if (self->mode == Mode::Close) {
        if (st == Step::Produce) {
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, as_frame(self->gen)->texts->ignored_exit);
            return nullptr;
        }
        if (st == Step::Return) {
            Py_DECREF(out);
            return set_stop_iteration(new_ref(Py_None));
        }
        // Either exception is the expected end of a closed generator, so awaiting aclose() gives
        // None; other errors pass through to the caller.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            return set_stop_iteration(new_ref(Py_None));
        }
        return nullptr;
    }
    // An awaitable delivers its result as StopIteration: after co_yield 7 the step raises
    // StopIteration(7) and `await` evaluates to 7.
    if (st == Step::Produce) return set_stop_iteration(out);  // the value of __anext__()
    if (st == Step::Return) {
        Py_DECREF(out);
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    // Let through, a StopAsyncIteration from the body would look like normal exhaustion and end an
    // `async for` silently, so it becomes a RuntimeError.
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_SetString(PyExc_RuntimeError, ASYNC_GENERATOR_RAISED_STOP);
    }
    return nullptr;
}

// The first call starts the operation that the mode names, later calls feed the await the
// generator is stopped in. With a body whose await suspends once before it yields 7, the first
// send(None) returns the awaited object, the second raises StopIteration(7), and a third raises
// the reuse error.
PyObject* step_send(PyObject* self_, PyObject* arg) {
    StepObject* self = as_step(self_);
    FrameObject* gen = as_frame(self->gen);
    if (self->state == State::Done) {
        PyErr_SetString(PyExc_RuntimeError, texts_of(self->mode).reused);
        return nullptr;
    }
    PyObject* out = nullptr;
    Step st;
    if (self->state == State::Init) {
        // The state stays Init here, so the refused step can be driven again once the other one is
        // over.
        if (gen->running_async) {
            PyErr_SetString(PyExc_RuntimeError, texts_of(self->mode).already_running);
            return nullptr;
        }
        if (!gen->frame) {  // exhausted or closed
            self->state = State::Done;
            // Closing a finished generator succeeds with None, while asend() and athrow() on it
            // report exhaustion.
            if (self->mode == Mode::Close) return set_stop_iteration(new_ref(Py_None));
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return nullptr;
        }
        self->state = State::Iter;
        gen->running_async = true;
        switch (self->mode) {
            case Mode::Send:
                // The event loop opens with send(None), which selects the value stored by asend();
                // asend(3) thus sends 3. A non-None argument takes precedence over the stored
                // value.
                st = advance(gen, arg == Py_None ? self->value : arg, false, &out);
                break;
            case Mode::Throw:
                self->error->restore();
                st = advance(gen, nullptr, true, &out);
                break;
            default:
                st = throw_close(gen, &out);
                break;
        }
    } else {
        st = advance(gen, arg, false, &out);
    }
    return report(self, st, out);
}

PyObject* step_iternext(PyObject* self) { return step_send(self, Py_None); }

// Throws at the point where the generator is stopped. On a step still in Init this replaces the
// planned operation: the stored value or error is not used.
PyObject* step_throw(PyObject* self_, PyObject* args) {
    StepObject* self = as_step(self_);
    if (self->state == State::Done) {
        PyErr_SetString(PyExc_RuntimeError, texts_of(self->mode).reused);
        return nullptr;
    }
    if (self->state == State::Init && as_frame(self->gen)->running_async) {
        PyErr_SetString(PyExc_RuntimeError, texts_of(self->mode).already_running);
        return nullptr;
    }
    if (!set_thrown_error(args, "throw")) return nullptr;
    if (self->state == State::Init) as_frame(self->gen)->running_async = true;
    self->state = State::Iter;
    PyObject* out = nullptr;
    Step st = advance(as_frame(self->gen), nullptr, true, &out);
    return report(self, st, out);
}

// Ends the step without resuming the generator; a later send() or throw() on it raises the reuse
// error.
PyObject* step_close(PyObject* self, PyObject*) {
    finish_step(as_step(self));
    Py_RETURN_NONE;
}

PyObject* step_await(PyObject* self) { return new_ref(self); }

int step_traverse(PyObject* self_, visitproc visit, void* arg) {
    StepObject* self = as_step(self_);
    Py_VISIT(self->gen);
    Py_VISIT(self->value);
    if (self->error != nullptr) return self->error->traverse(visit, arg);
    return 0;
}

int step_clear(PyObject* self_) {
    StepObject* self = as_step(self_);
    Py_CLEAR(self->gen);
    Py_CLEAR(self->value);
    if (self->error != nullptr) self->error->clear();
    return 0;
}

void step_dealloc(PyObject* self_) {
    PyObject_GC_UnTrack(self_);
    StepObject* self = as_step(self_);
    // Has to come before gen is cleared, since the flag lives in the generator.
    finish_step(self);  // an abandoned step frees its generator
    Py_CLEAR(self->gen);
    Py_CLEAR(self->value);
    delete self->error;
    PyObject_GC_Del(self_);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", step_throw, METH_VARARGS, "throw(typ[,val[,tb]]) -> raise exception in generator."},
    {"close", step_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods step_async = async_slots(step_await, nullptr, nullptr);

// ---- the generator itself ---------------------------------------------------------

PyObject* gen_aiter(PyObject* self) { return new_ref(self); }
PyObject* gen_anext(PyObject* self) { return new_step(self, Mode::Send, Py_None); }
PyObject* gen_asend(PyObject* self, PyObject* value) { return new_step(self, Mode::Send, value); }
PyObject* gen_aclose(PyObject* self, PyObject*) { return new_step(self, Mode::Close, nullptr); }

// Checks the arguments at the call, so a bad one raises from athrow() itself and not from the
// await.
PyObject* gen_athrow(PyObject* self, PyObject* args) {
    if (!set_thrown_error(args, "athrow")) return nullptr;
    auto* error = new PendingError();
    // Takes the error out of the thread state: a C function must not return an object while an
    // error is set.
    error->fetch();
    PyObject* step = new_step(self, Mode::Throw, nullptr);
    if (step == nullptr) {
        delete error;
        return nullptr;
    }
    as_step(step)->error = error;
    return step;
}

// An abandoned generator is closed on the spot: awaits in its clean-up must
// then complete without suspending (close it with aclose() to avoid that).
void gen_finalize(PyObject* self_) {
    FrameObject* self = as_frame(self_);
    // An unstarted or finished body has no clean-up to run; frame_dealloc() frees a frame that is
    // left.
    if (!self->frame || !self->started) return;
    PendingError in_flight;
    in_flight.fetch();
    PyObject* out = nullptr;
    Step st = throw_close(self, &out);
    // A finaliser has no caller to wait or to raise to, so a body that suspends again is reported
    // as unraisable.
    if (st == Step::Yield || st == Step::Produce) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, self->texts->ignored_exit);
        PyErr_WriteUnraisable(self_);
    } else if (st == Step::Return) {
        Py_DECREF(out);
    } else if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
    } else {
        PyErr_WriteUnraisable(self_);
    }
    in_flight.restore();
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<kavu.async_generator object %S at %p>", as_frame(self)->qualname, self);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", gen_athrow, METH_VARARGS, "athrow(typ[,val[,tb]]) -> raise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods gen_async = async_slots(nullptr, gen_aiter, gen_anext);

}  // namespace

AsyncGen& AsyncGen::named(py::str name, py::str qualname) & {
    if (is_async_gen(object_)) {
        FrameObject* f = as_frame(object_.ptr());
        Py_XSETREF(f->name, name.release().ptr());
        Py_XSETREF(f->qualname, qualname.release().ptr());
    }
    return *this;
}

// Called before the body starts: wraps the frame in the Python object that owns it from then on.
AsyncGen AsyncGenPromise::get_return_object() {
    auto frame = std::coroutine_handle<AsyncGenPromise>::from_promise(*this);
    PyObject* o = new_frame_object(&AsyncGenType, frame, this, ASYNC_GENERATOR_TEXTS);
    if (o == nullptr) throw py::error_already_set();
    return AsyncGen(py::reinterpret_steal<py::object>(o));
}

// An exact comparison is enough, as the type does not set Py_TPFLAGS_BASETYPE and so cannot be
// subclassed.
bool is_async_gen(py::handle object) noexcept { return object && Py_TYPE(object.ptr()) == &AsyncGenType; }

namespace internal {

void ready_async_generator_types() {
    ready_type_once(StepType, [](PyTypeObject& t) {
        t.tp_name = "kavu.async_generator_step";
        t.tp_basicsize = sizeof(StepObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = step_dealloc;
        t.tp_as_async = &step_async;
        t.tp_traverse = step_traverse;
        t.tp_clear = step_clear;
        t.tp_iternext = step_iternext;
        t.tp_methods = step_methods;
    });
    ready_type_once(AsyncGenType, [](PyTypeObject& t) {
        t.tp_name = "kavu.async_generator";
        t.tp_basicsize = sizeof(FrameObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
        t.tp_doc = "An asynchronous generator implemented in C++.";
        t.tp_dealloc = frame_dealloc;
        t.tp_repr = gen_repr;
        t.tp_as_async = &gen_async;
        t.tp_traverse = frame_traverse;
        t.tp_clear = frame_clear;
        t.tp_weaklistoffset = offsetof(FrameObject, weakrefs);
        t.tp_methods = gen_methods;
        // Shared with kavu.coroutine, so the generator's attributes carry the cr_ names as well.
        t.tp_getset = frame_getset;
        t.tp_finalize = gen_finalize;
    });
    // Makes isinstance(x, collections.abc.AsyncGenerator) hold for the C++ type, which has no such
    // base class.
    py::module_::import("collections.abc")
        .attr("AsyncGenerator")
        .attr("register")(py::handle(reinterpret_cast<PyObject*>(&AsyncGenType)));
}

}  // namespace internal

}  // namespace kavu::bridge
