// A time limit on one await, as asyncio.wait_for puts it, in the caller's
// own task.
//
// asyncio.wait_for on CPython 3.8 to 3.11 runs the awaitable in a second
// task and waits for it through a third future, so each bounded await costs
// two more trips through the event loop and a Python frame. Here the
// awaitable is awaited directly; a timer cancels the awaiting task when the
// bound is reached (the way asyncio.timeout does on newer interpreters), and
// the cancellation that the timer caused comes out as asyncio.TimeoutError.
//
// What wait_for promises holds: the result or the exception of the
// awaitable passes through; at the bound the awaitable is cancelled and has
// unwound before TimeoutError is raised; a cancellation of the caller
// reaches the awaitable and leaves as CancelledError. Outside a task (no
// current task), with a bound <= 0, and on CPython 3.11 and later (3.12's
// wait_for already waits this way; 3.11's counts cancellations, which a
// timer of our own would have to keep in step with) it is asyncio.wait_for
// itself.
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"

namespace kavu::bridge {

namespace py = pybind11;

// The awaitable that awaits `awaitable` for at most `timeout` seconds;
// asyncio.TimeoutError (without arguments, as wait_for raises it) when the
// bound is reached.
py::object bounded_wait(py::object awaitable, double timeout);

}  // namespace kavu::bridge
