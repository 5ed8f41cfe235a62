// The request matching of the tile fast lane: which HTTP paths are the XYZ
// route's, read the way the router reads them, without the router.
//
// The lane takes only the plain spelling of a tile address (z, x and y in
// decimal without sign, padding or separators); any other spelling goes to
// the router, whose parsing then decides, so the lane can never answer a
// path the router would read differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_plan.hpp"

namespace kavu::tile_gate::core {

// The path the router matches: `path` without a leading `root_path` that
// ends at a segment boundary (else `path` unchanged).
std::string_view route_path(std::string_view path, std::string_view root_path);

// `route_path` as "{prefix}/{layer}/{z}/{x}/{y}.pbf", the layer one
// non-empty segment.
std::optional<TileAddress> match_tile_path(std::string_view route_path, std::string_view prefix);

}  // namespace kavu::tile_gate::core
