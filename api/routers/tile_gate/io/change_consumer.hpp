// The change feed's consumer: one per deployment, elected by an advisory
// lock, on a connection of its own (see core/change_consumer.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Binds the coroutine function run_change_consumer(database=None), which
// runs until cancelled, and start_change_consumer(database=None), which runs
// it as a task of the running loop and returns the task.
void define_change_consumer(py::module_& m);

}  // namespace kavu::tile_gate
