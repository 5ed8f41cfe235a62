// GET /gis/{layer_name}/{z}/{x}/{y}.pbf: one Mapbox Vector Tile of one layer.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bridge/coroutine.hpp"
#include "redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Its path on tileGate.
inline constexpr const char* TILE_XYZ_PATH = "/{layer_name}/{z}/{x}/{y}.pbf";

// The endpoint's 400 unless (z, x, y) is a tile of the pyramid.
void require_tile_coords(const py::object& z, const py::object& x, const py::object& y);

// One layer's tile at valid coordinates, from the query text on: the tuple
// (content, from_cache, cache_ttl), content None for a layer below its
// minimum zoom or an empty tile (each logged as the endpoint logs it). A
// tile made afresh is written to the cache. Raises the endpoint's 408 and
// 500 answers. Its cache read and write are steps of the request's Redis
// `budget`. `read` is the cache's answer when the request's cache read was
// already made (fused with its rate-limit count); empty: read it here.
bridge::Coro layer_tile(std::string layer, py::object z, py::object x, py::object y, py::object db, RedisBudget budget,
                        py::object read = py::object());

// The cache TTL of the tile when GET {layer_name}/{z}/{x}/{y} passes every
// check that can refuse it before its cache read (layer, coordinates, the
// layer's zoom range), else nullopt. Pure: no logging, nothing raised.
std::optional<int> cache_read_ttl(const py::object& layer_name, const py::object& z, const py::object& x,
                                  const py::object& y);

// The scope entry by which the fast lane hands a request on to the route
// after making its rate-limit count and cache read: the tuple
// (count or None, cached value or None) of count_and_read, and whether the
// request's Redis budget is spent.
inline constexpr const char* COUNTED_SCOPE_KEY = "kavu.tile_gate.counted";

// "Cache-Control": "public, max-age={cache_ttl}", "X-Cache": "HIT".
py::dict hit_headers(int cache_ttl);

// Publishes get_tile_xyz on the module and registers it on tileGate.
void register_tile_xyz(py::module_& m);

}  // namespace kavu::tile_gate
