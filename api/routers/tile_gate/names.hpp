// The module attributes of kavu.tile_gate that the C++ code reads when it
// runs, each declared once as a named accessor.
//
// An accessor looks its attribute up in the module's namespace when it is
// called, as a Python function looks up a global name, so that what a host
// or a test rebinds on the module is what the code uses; a mistyped name is
// a compile error here instead of a NameError at request time.  (A name
// table in the manner of the one at the head of CPython's _asynciomodule.c.)
#pragma once

#include <pybind11/pybind11.h>

#include "module_globals.hpp"

namespace kavu::tile_gate::names {

namespace py = pybind11;

// One module attribute; calling it returns the attribute's current value
// (NameError when it is missing).
struct ModuleAttribute {
    const char* name;

    py::object operator()() const { return global(name); }
};

// Imports and host functions bound at import.
inline constexpr ModuleAttribute asyncio{"asyncio"};
inline constexpr ModuleAttribute HTTPException{"HTTPException"};
inline constexpr ModuleAttribute Response{"Response"};
inline constexpr ModuleAttribute JSONResponse{"JSONResponse"};
inline constexpr ModuleAttribute text{"text"};
inline constexpr ModuleAttribute SQLAlchemyError{"SQLAlchemyError"};
inline constexpr ModuleAttribute get_db{"get_db"};
inline constexpr ModuleAttribute api_response{"api_response"};
inline constexpr ModuleAttribute api_router_response{"api_router_response"};
inline constexpr ModuleAttribute latlon_to_xyz{"latlon_to_xyz"};
inline constexpr ModuleAttribute xyz_to_bbox_web_mercator{"xyz_to_bbox_web_mercator"};

// The service's own objects and constants.
inline constexpr ModuleAttribute redis_client{"redis_client"};
inline constexpr ModuleAttribute cache{"cache"};
inline constexpr ModuleAttribute LAYER_CONFIG{"LAYER_CONFIG"};
inline constexpr ModuleAttribute DEFAULT_CENTROID_ZOOM{"DEFAULT_CENTROID_ZOOM"};

// The shared functions, called through the module as Python code calls them.
inline constexpr ModuleAttribute db_transaction{"db_transaction"};
inline constexpr ModuleAttribute safe_cache_get{"safe_cache_get"};
inline constexpr ModuleAttribute safe_cache_set{"safe_cache_set"};
inline constexpr ModuleAttribute _invalidate_layer_cache_task{"_invalidate_layer_cache_task"};
inline constexpr ModuleAttribute _invalidate_all_cache_task{"_invalidate_all_cache_task"};
inline constexpr ModuleAttribute _invalidate_cache_by_pattern_task{"_invalidate_cache_by_pattern_task"};

// The scheduled invalidations, held until they finish: the event loop keeps
// only weak references to its tasks, so without this a task that nobody
// awaits could be collected half-way through its scan.
inline constexpr ModuleAttribute _invalidation_tasks{"_invalidation_tasks"};

}  // namespace kavu::tile_gate::names
