// The default catalogue's records by name, for the tests of the functions
// that take a layer record.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/catalogue.hpp"

namespace kavu::tile_gate::core {

inline const Layer& default_layer(std::string_view name) {
    for (const Layer& layer : default_layer_catalogue())
        if (layer.name == name) return layer;
    throw std::out_of_range("no default layer " + std::string(name));
}

inline bool is_default_layer(std::string_view name) {
    for (const Layer& layer : default_layer_catalogue())
        if (layer.name == name) return true;
    return false;
}

// min_zoom of a default layer, 0 for a name the catalogue lacks (as
// LAYER_CONFIG.get(name, {}).get("min_zoom", 0) gives it).
inline double default_min_zoom(std::string_view name) {
    for (const Layer& layer : default_layer_catalogue())
        if (layer.name == name) return layer.min_zoom;
    return 0;
}

}  // namespace kavu::tile_gate::core
