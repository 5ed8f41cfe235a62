// A tile answer for one request: its body in the coding the client takes
// (compressed once per worker, core/compressed_tiles.hpp), its headers from
// core/tile_answer.hpp and its entity tag (binding/cacheable_answer.hpp's
// digest, kept per tile beside the compressed bodies), or its 304; either as
// the route's Response or as the raw ASGI messages the fast lane sends.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/host_conventions.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

struct PreparedTile {
    int status = 200;
    // [(name, value)] as bytes, as ASGI sends them; a new list for every
    // answer, since middleware (CORS) adds its headers to it in place.
    py::list headers;
    py::bytes body;
    // An answer the host's gzip layer would compress (the fast lane in front
    // of it then leaves the request to the host).
    bool left_to_host = false;
};

// The host's HTTP conventions the fast lane answers in front of, and the
// request as they read it.
struct FrontOfHost {
    const core::HostConventions& conventions;
    const core::ConventionRequest& request;
};

// `content` (the tile's bytes) answered to the request of `scope`, with
// "Cache-Control" by `ttl`, "X-Cache: HIT" when `from_cache`, and its strong
// tag; the 304 of it when the request's If-None-Match names that tag. With
// `front`, the answer is the one the host's conventions would make of it.
PreparedTile prepared_tile(const py::handle& scope, const py::object& content, std::int64_t ttl, bool from_cache,
                           const FrontOfHost* front = nullptr);

// The route's answer: a Response whose status line and body are `tile`'s.
py::object tile_answer_response(PreparedTile tile);

// The two ASGI messages of `tile`: http.response.start and http.response.body.
py::dict response_start(const PreparedTile& tile);
py::dict response_body(const PreparedTile& tile);

}  // namespace kavu::tile_gate
