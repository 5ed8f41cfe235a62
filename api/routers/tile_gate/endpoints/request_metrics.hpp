// tile_metrics(app): an ASGI wrapper that counts and times every HTTP
// request of the application it wraps, by route, layer, zoom band, cache
// result and status class, and the size of the tile bodies it sends; and the
// module functions that expose a deployment's figures.
//
//   app.add_middleware(tile_metrics)   # an app without the fast lane (the lane observes itself)
//
// It learns the route from the routing's own marks in the scope (the matched
// endpoint and its path parameters); status and X-Cache from the start
// message it passes on. Recording is off unless the process opened its
// metrics file at import (KAVU_METRICS_DIR, or PROMETHEUS_MULTIPROC_DIR);
// then the wrapper only passes the call on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// app(scope, receive, send), counted and timed as tile_metrics does it. The
// fast lane observes what it passes on through this, and records the hits it
// answers itself with record_lane_hit: an app with the lane needs no
// tile_metrics around it.
bridge::Coro observed_call(py::object app, py::object scope, py::object receive, py::object send);
void record_lane_hit(const std::string& layer, std::int64_t z, std::size_t body_bytes, double seconds);

// Opens the process's metrics file when the environment names a directory,
// and defines tile_metrics, metrics_text() and record_pool_gauges().
void define_request_metrics(py::module_& m);

}  // namespace kavu::tile_gate
