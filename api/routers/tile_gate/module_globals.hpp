// The module namespace of kavu.tile_gate as the C++ code sees it.
//
// Functions read module globals (cache, logger, redis_client, asyncio, ...)
// when they run, as module-level Python code would, so that what a caller
// rebinds on the module is what the functions use.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kavu::tile_gate {

namespace py = pybind11;

// Remembers the module being initialised. The reference is kept for the life
// of the process on purpose: no C++ static destructor touches Python after
// the interpreter has finalised.
void bind_module(py::module_& module);
py::module_ module();

// The module attribute `name`; NameError when it is missing.
py::object global(const char* name);

// One pre-formatted line through the module's `logger`.
void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warning(const std::string& text);
void log_error(const std::string& text);

// str(obj) as UTF-8.
std::string to_str(py::handle obj);

}  // namespace kavu::tile_gate
