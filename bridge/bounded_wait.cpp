#include "bridge/bounded_wait.hpp"

#include <exception>

namespace kavu::bridge {

namespace {

// The asyncio functions and exceptions, looked up once and kept for the
// process (no static destructor touches Python after finalisation).
struct Asyncio {
    PyObject* current_task;
    PyObject* get_running_loop;
    PyObject* wait_for;
    PyObject* timeout_error;
    // {loop: task} of the C tasks, where current_task is a Python function
    // reading it (before 3.12), else null.
    PyObject* current_tasks;
};

const Asyncio& asyncio_names() {
    static const Asyncio names = [] {
        py::module_ asyncio = py::module_::import("asyncio");
        auto kept = [&](const char* name) { return py::object(asyncio.attr(name)).release().ptr(); };
        Asyncio found{kept("current_task"), kept("get_running_loop"), kept("wait_for"), kept("TimeoutError"), nullptr};
        py::object tasks = py::getattr(asyncio.attr("tasks"), "_current_tasks", py::none());
        if (PyFunction_Check(found.current_task) && PyDict_CheckExact(tasks.ptr()))
            found.current_tasks = tasks.release().ptr();
        return found;
    }();
    return names;
}

// asyncio.current_task() of the running `loop`.
py::object current_task_of(const Asyncio& asyncio, const py::object& loop) {
    if (asyncio.current_tasks != nullptr) {
        PyObject* task = PyDict_GetItemWithError(asyncio.current_tasks, loop.ptr());
        if (task == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return task == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(task);
    }
    py::object task = py::reinterpret_steal<py::object>(PyObject_CallObject(asyncio.current_task, nullptr));
    if (!task) throw py::error_already_set();
    return task;
}

// The timer's state, a list [task, expired, handle, callback]: the timer
// callback cancels the task and marks the bound as reached. The awaiting
// frame drops the task (and the callback, which holds the list) from it on
// its way out, so that a late or leftover timer holds nothing.
constexpr Py_ssize_t TASK = 0, EXPIRED = 1, HANDLE = 2, CALLBACK = 3;

// A cancellation can be lost on its way in: a library's own time-out scope
// (async_timeout before 3.11, e.g. a zero time-out around a poll of the
// socket) that expires in the same loop turn takes the CancelledError for
// its own and turns it into its time-out, which the library then handles.
// The awaitable would go on to its own, longer time-outs. So the task is
// cancelled again at this interval until the awaitable has unwound.
constexpr double RECANCEL_INTERVAL = 0.05;

PyObject* expire(PyObject* state, PyObject*) {
    PyObject* task = PyList_GET_ITEM(state, TASK);
    if (task == Py_None) Py_RETURN_NONE;
    Py_INCREF(Py_True);
    PyList_SetItem(state, EXPIRED, Py_True);
    PyObject* reply = PyObject_CallMethod(task, "cancel", nullptr);
    if (reply == nullptr) return nullptr;
    Py_DECREF(reply);
    PyObject* loop = PyObject_CallObject(asyncio_names().get_running_loop, nullptr);
    if (loop == nullptr) return nullptr;
    PyObject* again =
        PyObject_CallMethod(loop, "call_later", "dO", RECANCEL_INTERVAL, PyList_GET_ITEM(state, CALLBACK));
    Py_DECREF(loop);
    if (again == nullptr) return nullptr;
    PyList_SetItem(state, HANDLE, again);  // steals it; the timer's stop() cancels this one
    Py_RETURN_NONE;
}

PyMethodDef expire_def = {"bounded_wait_expired", reinterpret_cast<PyCFunction>(expire), METH_NOARGS, nullptr};

bool expired(const py::list& state) { return PyList_GET_ITEM(state.ptr(), EXPIRED) == Py_True; }

// Cancels the timer and empties its state on every way out of the frame,
// a close() of the suspended coroutine included.
class Timer {
public:
    Timer(py::object handle, py::list state) : handle_(std::move(handle)), state_(std::move(state)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { stop(); }

    void stop() noexcept {
        if (!handle_) return;
        PyObject *error_type, *error_value, *error_traceback;
        PyErr_Fetch(&error_type, &error_value, &error_traceback);
        PyObject* current = PyList_GET_ITEM(state_.ptr(), HANDLE);  // the first timer, or a re-cancel
        PyObject* reply = PyObject_CallMethod(current, "cancel", nullptr);
        if (reply == nullptr) PyErr_WriteUnraisable(current);
        Py_XDECREF(reply);
        for (Py_ssize_t slot : {TASK, HANDLE, CALLBACK}) {
            Py_INCREF(Py_None);
            PyList_SetItem(state_.ptr(), slot, Py_None);
        }
        handle_ = py::object();
        PyErr_Restore(error_type, error_value, error_traceback);
    }

private:
    py::object handle_;
    py::list state_;
};

[[noreturn]] void raise_timeout() {
    PyErr_SetNone(asyncio_names().timeout_error);
    throw py::error_already_set();
}

// The wait itself, in the caller's task.
Coro wait_in_task(py::object awaitable, double timeout) {
    const Asyncio& asyncio = asyncio_names();
    py::object loop = py::reinterpret_steal<py::object>(PyObject_CallObject(asyncio.get_running_loop, nullptr));
    if (!loop) throw py::error_already_set();
    py::object task = current_task_of(asyncio, loop);
    if (task.is_none() || timeout <= 0) {
        py::object waiting = py::reinterpret_borrow<py::object>(asyncio.wait_for)(awaitable, timeout);
        py::object result = co_await waiting;
        co_return result;
    }
    py::list state(4);
    state[TASK] = task;
    state[EXPIRED] = py::bool_(false);
    py::object on_expiry = py::reinterpret_steal<py::object>(PyCFunction_New(&expire_def, state.ptr()));
    if (!on_expiry) throw py::error_already_set();
    py::object handle = loop.attr("call_later")(timeout, on_expiry);
    state[HANDLE] = handle;
    state[CALLBACK] = on_expiry;
    Timer timer(handle, state);

    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await awaitable;
    } catch (py::error_already_set&) {
        failure = std::current_exception();
    }
    timer.stop();
    if (!expired(state)) {
        if (failure) std::rethrow_exception(failure);
        co_return result;
    }
    // The bound was reached: the cancellation the timer caused leaves as
    // the time-out, as wait_for's does on these interpreters.
    raise_timeout();
}

}  // namespace

py::object bounded_wait(py::object awaitable, double timeout) {
    // From CPython 3.11 on, wait_for is used as it is: 3.12's waits in the
    // caller's task (through asyncio.timeout) as quickly as the wait above,
    // and 3.11's counts cancellations (Task.uncancel), which a timer of our
    // own would have to keep in step with.
    if constexpr (PY_VERSION_HEX >= 0x030B0000)
        return py::reinterpret_borrow<py::object>(asyncio_names().wait_for)(awaitable, timeout);
    else
        return wait_in_task(std::move(awaitable), timeout).release();
}

}  // namespace kavu::bridge
