// Internal to the bridge: the Python object that owns a C++ coroutine frame,
// and the loop that drives it. Shared by kavu.coroutine and
// kavu.async_generator; not for module code.
#pragma once

#include "bridge/coroutine.hpp"

namespace kavu::bridge::internal {

// Py_NewRef arrived in 3.10.
inline PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// What the interpreter says about each kind of frame object, in CPython's
// words (genobject.c): a coroutine and an async generator are told apart.
struct FrameTexts {
    const char* kind;               // default __name__ of a new object
    const char* already_executing;  // ValueError: re-entered while it runs
    const char* ignored_exit;       // RuntimeError: yielded after GeneratorExit
    const char* raised_stop;        // RuntimeError: StopIteration left the body
    const char* just_started;       // TypeError: non-None sent first
};

inline constexpr FrameTexts COROUTINE_TEXTS = {
    "coroutine",
    "coroutine already executing",
    "coroutine ignored GeneratorExit",
    "coroutine raised StopIteration",
    "can't send non-None value to a just-started coroutine",
};

inline constexpr FrameTexts ASYNC_GENERATOR_TEXTS = {
    "async_generator",
    "async generator already executing",
    "async generator ignored GeneratorExit",
    "async generator raised StopIteration",
    "can't send non-None value to a just-started async generator",
};

// The async slots of a bridge type; am_send (3.10+) stays empty, so the
// interpreter drives the objects through send()/throw().
inline PyAsyncMethods async_slots(unaryfunc am_await, unaryfunc am_aiter, unaryfunc am_anext) {
    PyAsyncMethods slots{};
    slots.am_await = am_await;
    slots.am_aiter = am_aiter;
    slots.am_anext = am_anext;
    return slots;
}

struct FrameObject {
    PyObject_HEAD
    const FrameTexts* texts;
    std::coroutine_handle<> frame;  // empty once finished or closed
    PromiseBase* promise;           // lives inside the frame
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    bool started;
    bool running;
    bool at_yield;       // async generators: suspended at a co_yield
    bool running_async;  // async generators: a step is being awaited

    void destroy_frame() noexcept {
        if (frame) {
            frame.destroy();
            frame = nullptr;
            promise = nullptr;
        }
    }
};

inline FrameObject* as_frame(PyObject* o) { return reinterpret_cast<FrameObject*>(o); }

// Where a drive of the frame stopped.
enum class Step {
    Yield,    // the awaited iterator yielded `out` to the event loop
    Produce,  // the frame reached co_yield `out` (async generators)
    Return,   // the frame finished with `out`
    Error,    // the frame (or the iterator) raised: the error is set
};

// Sends `value` into the frame, or throws the current error into it when
// `throwing`; runs until it yields, produces or finishes.
Step advance(FrameObject* self, PyObject* value, bool throwing, PyObject** out);

// Closes whatever the frame awaits and throws GeneratorExit (or the error of
// that close) into it. Step::Error with GeneratorExit set means closed.
Step throw_close(FrameObject* self, PyObject** out);

// Allocates the Python object for a new frame.
PyObject* new_frame_object(PyTypeObject* type, std::coroutine_handle<> frame, PromiseBase* promise,
                           const FrameTexts& texts);

// Shared slots.
int frame_traverse(PyObject* self, visitproc visit, void* arg);
int frame_clear(PyObject* self);
void frame_dealloc(PyObject* self);
extern PyGetSetDef frame_getset[];

// Normalises throw()'s (type[, value[, traceback]]) into the current error.
bool set_thrown_error(PyObject* args, const char* fname);

// Raises StopIteration carrying `result` (stolen).
PyObject* set_stop_iteration(PyObject* result);

}  // namespace kavu::bridge::internal
