// What a composite tile asks of each of its layers.
//
// The map page asks one composite of all five layers per tile position, so
// that answer carries every layer of a view at once and must stay light
// (under 500 KB raw on the large sample cadastre at every zoom). A single
// layer's tile may hold up to its zoom's cap of features; at the zooms where
// that is more than a composite can carry, the composite takes the layer's
// largest few instead, in the same order (its share below), made and cached
// apart from the layer's own tile under the layer's key with ":composite"
// after it, so the layer's own tile, and everything said of it, is unchanged.
// Shares stay under the layer key's prefix: invalidating the layer drops them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tile_plan.hpp"

namespace kavu::tile_gate::core {

// Up to max_zoom (the first row of a layer that covers z wins), a composite
// takes at most feature_cap features of the layer.
struct CompositeShare {
    std::string_view layer;
    std::int64_t max_zoom;
    int feature_cap;
};

// About 95 bytes a plot and 50 a beacon (their attributes outweigh their
// geometry), a few kilobytes for the three area layers together.
inline constexpr std::array<CompositeShare, 3> COMPOSITE_SHARES{{
    {"plots", 15, 3000},
    {"beacons", 14, 2500},
    {"beacons", 15, 3500},
}};

inline constexpr std::string_view COMPOSITE_SHARE_KEY_SUFFIX = ":composite";

// The composite's cap on `layer` at zoom z, or nullopt: the layer's own
// tile goes into the composite as it is.
std::optional<int> composite_feature_cap(std::string_view layer, std::int64_t z);

// The plan of the layer's part of a composite: `plan` itself, or capped at
// the layer's share under "{layer}:{z}:{x}:{y}:composite".
TilePlan composite_part_plan(const TilePlan& plan);

}  // namespace kavu::tile_gate::core
