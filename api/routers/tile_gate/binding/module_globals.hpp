// The module namespace of kavu.tile_gate as the C++ code sees it: the shared
// helpers of bridge/module_namespace.hpp under the names this module's files
// use.  Functions read module globals (cache, logger, redis_client, asyncio,
// ...) when they run, as module-level Python code would, so that what a caller
// rebinds on the module is what the functions use.
#pragma once

#include "bridge/module_namespace.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

inline void bind_module(py::module_& module) { bridge::bind_module_namespace(module); }
inline py::module_ module() { return bridge::bound_module(); }

using bridge::global;
using bridge::log_debug;
using bridge::log_error;
using bridge::log_info;
using bridge::log_warning;
using bridge::to_str;

}  // namespace kavu::tile_gate
