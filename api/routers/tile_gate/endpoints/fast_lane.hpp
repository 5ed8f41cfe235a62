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

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "binding/tile_answer.hpp"
#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// What the lane makes of one request, before anything is sent.
struct LaneOutcome {
    enum class Kind {
        HostsOwn,     // one of the host's layers answers it itself (414, a preflight)
        NotTheLanes,  // not a tile hit candidate: untouched
        Counted,      // the round trip was made and found no answer: `counted` goes on in the scope
        Hit,          // `tile` is the answer
    };
    Kind kind = Kind::NotTheLanes;
    std::optional<PreparedTile> tile;
    py::object counted;
    std::string layer;
    int z = 0;
    std::chrono::steady_clock::time_point started;
};

// The lane's round trip for the request of `scope` (the lane object `lane`),
// its result left in `outcome`. The ASGI lane and the raw HTTP lane both
// decide through it.
bridge::Coro lane_round_trip(py::object lane, py::object scope, std::shared_ptr<LaneOutcome> outcome);

// Counts a hit the lane answered, when metrics are recorded.
void record_lane_answer(const LaneOutcome& outcome);

// Defines the class tile_fast_lane on the module.
void define_fast_lane(py::module_& m);

}  // namespace kavu::tile_gate
