// The module attributes of kavu.tile_gate that the C++ code reads when it
// runs, each declared once as a named accessor.
//
// An accessor looks its attribute up in the module's namespace when it is
// called, as a Python function looks up a global name, so that what a host
// or a test rebinds on the module is what the code uses; a mistyped name is
// a compile error here instead of a NameError at request time.  (A name
// table in the manner of the one at the head of CPython's _asynciomodule.c.)
#pragma once

#include "bridge/module_namespace.hpp"

namespace kavu::tile_gate::names {

using bridge::ModuleGlobal;

// Imports and host functions bound at import.
inline constexpr ModuleGlobal asyncio{"asyncio"};
inline constexpr ModuleGlobal os{"os"};
inline constexpr ModuleGlobal HTTPException{"HTTPException"};
inline constexpr ModuleGlobal Response{"Response"};
inline constexpr ModuleGlobal JSONResponse{"JSONResponse"};
inline constexpr ModuleGlobal text{"text"};
inline constexpr ModuleGlobal SQLAlchemyError{"SQLAlchemyError"};
inline constexpr ModuleGlobal get_db{"get_db"};
inline constexpr ModuleGlobal api_response{"api_response"};
inline constexpr ModuleGlobal api_router_response{"api_router_response"};
inline constexpr ModuleGlobal latlon_to_xyz{"latlon_to_xyz"};
inline constexpr ModuleGlobal xyz_to_bbox_web_mercator{"xyz_to_bbox_web_mercator"};

// The service's own objects and constants.
inline constexpr ModuleGlobal redis_client{"redis_client"};
inline constexpr ModuleGlobal cache{"cache"};
inline constexpr ModuleGlobal LAYER_CONFIG{"LAYER_CONFIG"};
inline constexpr ModuleGlobal DEFAULT_CENTROID_ZOOM{"DEFAULT_CENTROID_ZOOM"};

// The shared functions, called through the module as Python code calls them.
inline constexpr ModuleGlobal db_transaction{"db_transaction"};
inline constexpr ModuleGlobal safe_cache_get{"safe_cache_get"};
inline constexpr ModuleGlobal safe_cache_set{"safe_cache_set"};
inline constexpr ModuleGlobal _invalidate_layer_cache_task{"_invalidate_layer_cache_task"};
inline constexpr ModuleGlobal _invalidate_all_cache_task{"_invalidate_all_cache_task"};
inline constexpr ModuleGlobal _invalidate_cache_by_pattern_task{"_invalidate_cache_by_pattern_task"};

// The scheduled invalidations, held until they finish: the event loop keeps
// only weak references to its tasks, so without this a task that nobody
// awaits could be collected half-way through its scan.
inline constexpr ModuleGlobal _invalidation_tasks{"_invalidation_tasks"};

}  // namespace kavu::tile_gate::names

namespace kavu::tile_gate::names {

// The change consumer and its running tasks.
inline constexpr ModuleGlobal run_change_consumer{"run_change_consumer"};
inline constexpr ModuleGlobal _change_consumers{"_change_consumers"};

}  // namespace kavu::tile_gate::names
