// The pure C++ core of the tile service, in one include.  Nothing here
// depends on Python; the extension module binds these functions and tables.
//
//   core/catalogue.hpp     layers, module constants
//   core/zoom_policy.hpp   zoom bands, zoom information table
//   core/mvt_sql.hpp       XYZ tile query and its refusals
//   core/tile_request.hpp  tile coordinates, time-outs, refusals, error details
//   core/tile_plan.hpp     one XYZ tile request worked out once: its refusal or its plan
//   core/query_failure.hpp answers to a failed database step (time-out, database, other)
//   core/cache_keys.hpp    cache namespace, cache keys, invalidation patterns, rate keys
//   core/composite.hpp     layer lists of composite tiles, their refusals and cache headers
//   core/bbox.hpp          bounding-box tile checks, keys and queries
//   core/database_faults.hpp  bounds of a request's database work, kinds of database failure
//   core/positional_sql.hpp   named placeholders to the driver's $1..$n
//   core/route_timeouts.hpp   the routes' time-outs as settings, their table and defaults
//   core/discovery.hpp     centroid query, tile URL, layer endpoints, usage guide
//   core/tilejson.hpp      TileJSON document of a layer, its statement and cache key
//   core/redis_breaker.hpp a request's Redis budget and the worker's breaker, the cool-down setting
//   pytext/pytext.hpp      Python's text forms of floats, ints and str lists (shared with kavu.plots)
#pragma once

#include "core/bbox.hpp"
#include "core/cache_keys.hpp"
#include "core/catalogue.hpp"
#include "core/composite.hpp"
#include "core/database_faults.hpp"
#include "core/discovery.hpp"
#include "core/mvt_sql.hpp"
#include "core/positional_sql.hpp"
#include "core/query_failure.hpp"
#include "core/redis_breaker.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_plan.hpp"
#include "core/tile_request.hpp"
#include "core/tilejson.hpp"
#include "core/zoom_policy.hpp"
#include "pytext/pytext.hpp"
