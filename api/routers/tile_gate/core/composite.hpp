// Composite tiles: one XYZ request for several layers, "plots,beacons".
//
// A Mapbox Vector Tile is a sequence of layer messages, so the tile of a
// list is the tiles of its layers, each made, cached and invalidated as on
// its own, concatenated in the order of the list: nothing is re-encoded.
// A catalogue key never holds the separator, so a name with one that is no
// key can only be a list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/composite_share.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

inline constexpr char LAYER_LIST_SEPARATOR = ',';

// True when the path's layer name is a list of layers.
bool names_layer_list(std::string_view layer_name);

// The names between the separators, in order, empty ones included.
std::vector<std::string> split_layer_list(std::string_view layer_name);

// The refusal of a list, for its first name (in list order) that is not a
// layer, 404 layer_not_found_detail, or that came before, 400
// "Layer '{layer_name}' is listed twice"; nullopt for a list to serve.
std::optional<HttpError> check_layer_list(const std::vector<std::string>& names,
                                          const std::function<bool(const std::string&)>& is_layer);

// What one layer gave to the composite.
struct LayerPart {
    bool has_tile = false;    // a non-empty tile
    bool from_cache = false;  // read from the tile cache
    int cache_ttl = 0;        // the zoom band's time to live
};

// The max-age of a composite answered as a cache hit: when every layer with
// a tile read it from the cache, the smallest of their TTLs; nullopt when
// one was made afresh (the answer then carries no cache headers, as a fresh
// tile) or none had a tile.
std::optional<int> composite_hit_ttl(const std::vector<LayerPart>& parts);

}  // namespace kavu::tile_gate::core
