// tile_raw_lane(protocol): the fast lane under the server's HTTP protocol.
//
//   protocol = HttpToolsProtocol(config=..., server_state=..., app_state=...)
//   return tile_raw_lane(protocol)       # uvicorn's protocol factory
//
// The fast lane (endpoints/fast_lane.hpp) answers a tile hit before the
// framework, but the server's Python HTTP protocol still ran around it: its
// parser callbacks, the request cycle, a task, the send calls, the timers.
// tile_raw_lane is a protocol of its own between the event loop's
// transport and uvicorn's httptools protocol, one per connection. It reads
// each request head in C++ (core/http_head.hpp). A plain GET the lane takes
// is decided by the lane's own round trip, and a hit is answered here: the
// status line and uvicorn's default fields, then the lane's fields, in
// one write, and uvicorn's access-log line through uvicorn's access logger,
// the same bytes and the same line the server would make of the lane's two
// ASGI messages.
//
// Everything else goes to the server's protocol in order, as the bytes
// came: another request, a miss or a refusal (with the lane's round trip
// handed on in its scope, so it is counted once), a head the lane does not
// read. A request with a body, an upgrade or a head the lane cannot
// delimit hands the connection to the server for good. While the server
// answers a request, the ones after it go to the server too (its own
// pipelining keeps their order).
//
// The connection keeps the server's bounds: a request head must come whole
// within the protocol's header_timeout, an idle connection is closed after
// the server's keep-alive time-out, and the server's graceful shutdown lets
// an answer in flight finish. The server's own clocks run whenever it holds
// the connection.
//
// The server's app must be the lane (`app = tile_fast_lane(app)`) or the
// framework's app with the lane in front of its middleware (the host's
// front layers). The lane stays out of a connection (forwarding every byte)
// otherwise (JSON logs or tracing around it, say), when uvicorn's forwarded-header middleware trusts the
// peer, when the connection has no peer address, or with uvicorn's
// concurrency limit.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Defines tile_raw_lane on the module (after tile_fast_lane).
void define_raw_lane(py::module_& m);

}  // namespace kavu::tile_gate
