// The namespace of a kavu extension module as its C++ functions see it.
//
// Module-level Python functions look their globals up when they run, so what
// a caller rebinds on the module (a logger, a cache, pyplot) is what the next
// call uses.  The C++ functions of both modules keep that contract by reading
// the module's dict on every call through the helpers below.
//
// The bound module lives in a variable of this library; every extension
// module links its own copy of it (the shared libraries export nothing but
// their entry point), so each one sees its own namespace.  A module declares
// the attributes it reads as ModuleGlobal constants in one header, which turns
// a misspelt name into a compile error instead of a NameError at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kavu::bridge {

namespace py = pybind11;

// Remembers the module being initialised. The reference is held for the life
// of the process on purpose: no C++ static destructor ever touches Python
// after the interpreter has finalised.
void bind_module_namespace(py::module_& module);
py::module_ bound_module();

// The module attribute `name`; NameError, as Python raises it, when missing.
py::object global(const char* name);

// The built-in `name` (an attribute of the builtins module).
py::object builtin(const char* name);

// A global, else the built-in of that name, as a name in module code resolves;
// NameError when neither exists.
py::object global_or_builtin(const char* name);

// `from <module> import <name>`: ImportError with the interpreter's text when
// the module lacks it.
py::object import_from(const char* module, const char* name);

// str(obj) as UTF-8.
std::string to_str(py::handle obj);

// UTF-8 text of a Python str (no conversion of other types).
std::string utf8(py::handle str);

// One pre-formatted line through the module's `logger`, looked up per call.
void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warning(const std::string& text);
void log_error(const std::string& text);

// One module attribute read at call time: `plt()` is `global("plt")`.
struct ModuleGlobal {
    const char* name;
    py::object operator()() const { return global(name); }
};

// One name that module code resolves through the globals, then the builtins.
struct GlobalOrBuiltin {
    const char* name;
    py::object operator()() const { return global_or_builtin(name); }
};

}  // namespace kavu::bridge
