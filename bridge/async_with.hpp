// `async with manager: body` for C++ coroutines.
#pragma once

#include "bridge/coroutine.hpp"

namespace kavu::bridge {

// Enters `manager` (awaits its __aenter__), awaits `body` and returns its
// result, then exits the manager: __aexit__(None, None, None) after a normal
// body; after a failing one, __aexit__(type, value, traceback) and the same
// exception again unless __aexit__ returned true. If entering fails, `body`
// is closed without having run.
Coro async_with(py::object manager, py::object body);

}  // namespace kavu::bridge
