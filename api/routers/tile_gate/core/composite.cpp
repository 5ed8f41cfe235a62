/*
 * Splits a comma-separated layer name, refuses bad lists and works out how long a composite of
 * cached tiles may be kept.
 */
#include "core/composite.hpp"

#include <algorithm>

namespace kavu::tile_gate::core {

bool names_layer_list(std::string_view layer_name) {
    return layer_name.find(LAYER_LIST_SEPARATOR) != std::string_view::npos;
}

std::vector<std::string> split_layer_list(std::string_view layer_name) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = layer_name.find(LAYER_LIST_SEPARATOR, start);
        // For the last name end is npos, and substr cuts the oversized count to what remains.
        // "a,,b" gives "a", "" and "b"; an empty text gives one empty name.
        names.emplace_back(layer_name.substr(start, end - start));
        if (end == std::string_view::npos) return names;
        start = end + 1;
    }
}

std::optional<HttpError> check_layer_list(const std::vector<std::string>& names,
                                          const std::function<bool(const std::string&)>& is_layer) {
    for (auto it = names.begin(); it != names.end(); ++it) {
        // Tested before the repeat, so an unknown name listed twice gets 404, not 400.
        if (!is_layer(*it)) return HttpError{404, layer_not_found_detail(*it)};
        if (std::find(names.begin(), it, *it) != it) return HttpError{400, "Layer '" + *it + "' is listed twice"};
    }
    return std::nullopt;
}

std::optional<int> composite_hit_ttl(const std::vector<LayerPart>& parts) {
    std::optional<int> ttl;
    for (const LayerPart& part : parts) {
        if (!part.has_tile) continue;
        if (!part.from_cache) return std::nullopt;
        // Hits with 300 and 60 give 60.
        ttl = ttl ? std::min(*ttl, part.cache_ttl) : part.cache_ttl;
    }
    return ttl;
}

}  // namespace kavu::tile_gate::core
