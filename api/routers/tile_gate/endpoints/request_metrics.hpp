// tile_metrics(app): an ASGI wrapper that counts and times every HTTP
// request of the application it wraps, by route, layer, zoom band, cache
// result and status class, and the size of the tile bodies it sends; and the
// module functions that expose a deployment's figures.
//
//   app.add_middleware(tile_metrics)   # after the fast lane: it sees the lane's answers too
//
// It learns the route from the routing's own marks in the scope (the matched
// endpoint and its path parameters) and, for an answer the fast lane gave
// before routing, from the lane's mark; status and X-Cache from the start
// message it passes on. Recording is off unless the process opened its
// metrics file at import (KAVU_METRICS_DIR, or PROMETHEUS_MULTIPROC_DIR);
// then the wrapper only passes the call on.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// The scope entry in which the fast lane names the layer and zoom of a hit it answered.
inline constexpr const char* LANE_ANSWER_SCOPE_KEY = "kavu.tile_gate.lane_answer";

// Opens the process's metrics file when the environment names a directory,
// and defines tile_metrics, metrics_text() and record_pool_gauges().
void define_request_metrics(py::module_& m);

}  // namespace kavu::tile_gate
