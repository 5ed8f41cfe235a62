// tile_fast_lane(app): an ASGI wrapper that answers the XYZ route's cache
// hits before the framework's routing and dependency solving.
//
//   app = tile_fast_lane(app)            # around the whole application
//   app.add_middleware(tile_fast_lane)   # innermost: other middleware still
//                                        # sees (and may rework) its answers
//
// For a GET of the route's plain tile address that passes the route's checks,
// the lane makes the route's rate-limit count and cache read in one round
// trip. A hit within the limit is answered as the route answers it (bytes,
// status, headers and their order, from binding/tile_answer.hpp), in the two
// ASGI messages the lane sends itself. Anything else goes to the
// wrapped app: untouched, or, after the round trip (a miss, a refusal, a
// failing Redis), with its result in the scope, so that the route neither
// counts the request twice nor reads the cache again, nor tries Redis again
// when the round trip found it not answering. With a host's own
// redis_client, cache or safe_cache_get in place the lane steps aside.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Defines the class tile_fast_lane on the module.
void define_fast_lane(py::module_& m);

}  // namespace kavu::tile_gate
