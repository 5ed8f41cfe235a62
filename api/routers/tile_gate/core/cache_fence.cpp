/*
 * Names a layer's generation counter and works out which layers' counters an invalidation pattern
 * touches. Segments are compared whole, so a glob such as "plot*" equals no plain layer name and
 * widens to the full catalogue.
 */
#include "core/cache_fence.hpp"

namespace kavu::tile_gate::core {

std::string generation_key(std::string_view ns, std::string_view layer) {
    std::string key = "generation:";
    key += ns;
    key += ':';
    key += layer;
    return key;
}

std::vector<std::string> layers_reached_by_pattern(std::string_view pattern,
                                                   const std::vector<std::string>& catalogue) {
    // Too few segments give an empty view: "centroid" has no second one.
    auto segment = [](std::string_view text, std::size_t index) {
        for (std::size_t i = 0; i < index; ++i) {
            const std::size_t colon = text.find(':');
            if (colon == std::string_view::npos) return std::string_view();
            text.remove_prefix(colon + 1);
        }
        return text.substr(0, text.find(':'));
    };
    std::string_view named = segment(pattern, 0);
    if (named == "bbox" || named == "centroid") named = segment(pattern, 1);
    for (const std::string& layer : catalogue)
        if (layer == named) return {layer};
    // Bumping too many counters only refuses some writes; bumping too few could let a stale tile
    // be stored.
    return catalogue;
}

}  // namespace kavu::tile_gate::core
