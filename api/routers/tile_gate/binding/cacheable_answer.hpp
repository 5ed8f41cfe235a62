// The cacheable answers of the tile routes and TileJSON, and the headers
// they carry, built in one place for the router and the fast lane alike:
// Cache-Control by the answer's TTL, X-Cache where the route says where the
// body came from, and the strong ETag of the body; a request whose
// If-None-Match names that tag gets 304 with the same headers and no body.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace kavu::tile_gate {

namespace py = pybind11;

// Where a tile answer's body came from, as its X-Cache header tells it
// (None: the answer has no X-Cache).
enum class CacheState { None, Hit, Miss };

// The headers of a cacheable answer, in this order: "Cache-Control"
// ("public, max-age={ttl}"), "X-Cache" (unless CacheState::None), "ETag"
// (unless `etag` is empty).
py::dict cacheable_headers(int ttl, CacheState state, std::string_view etag);

// The strong tag of a body (bytes).
std::string body_etag(const py::handle& body);

// A 200 with `body` under `media_type` and the cacheable headers, or the 304
// of it when `if_none_match` names its tag.
py::object cacheable_answer(const py::object& body, std::string_view media_type, int ttl, CacheState state,
                            std::string_view if_none_match);

// A tile answer (the MVT media type), as cacheable_answer.
py::object cacheable_tile(const py::object& body, int ttl, CacheState state, std::string_view if_none_match);

// The empty 204 with "Cache-Control" by `ttl`.
py::object cacheable_no_content(int ttl);

// The request's If-None-Match ("" when absent, or when `request` is None).
std::string if_none_match_of(const py::object& request);

// The value of an ASGI scope's header `name` (lower case), "" when absent.
std::string scope_header(const py::dict& scope, std::string_view name);

}  // namespace kavu::tile_gate
