#include "core/cache_fence.hpp"

namespace kavu::tile_gate::core {

std::string generation_key(std::string_view ns, std::string_view layer) {
    std::string key = "generation:";
    key += ns;
    key += ':';
    key += layer;
    return key;
}

}  // namespace kavu::tile_gate::core
