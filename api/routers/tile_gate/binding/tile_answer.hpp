// A tile answer for one request: its body in the coding the client takes
// (compressed once per worker, core/compressed_tiles.hpp) and its headers
// from core/tile_answer.hpp, either as the route's Response or as the raw
// ASGI messages the fast lane sends.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace kavu::tile_gate {

namespace py = pybind11;

struct PreparedTile {
    int status = 200;
    // [(name, value)] as bytes, as ASGI sends them; a new list for every
    // answer, since middleware (CORS) adds its headers to it in place.
    py::list headers;
    py::bytes body;
};

// `content` (the tile's bytes) answered to the request of `scope`; `hit_ttl`
// for a tile from the cache.
PreparedTile prepared_tile(const py::handle& scope, const py::object& content, std::optional<std::int64_t> hit_ttl);

// The route's answer: a Response whose status line and body are `tile`'s.
py::object tile_answer_response(PreparedTile tile);

// The two ASGI messages of `tile`: http.response.start and http.response.body.
py::dict response_start(const PreparedTile& tile);
py::dict response_body(const PreparedTile& tile);

}  // namespace kavu::tile_gate
