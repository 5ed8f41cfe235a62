/*
 * Builds the Redis key and pattern texts by plain joining, with no escaping, so a glob character
 * in a caller's pattern keeps its meaning.
 */
#include "core/cache_keys.hpp"

namespace kavu::tile_gate::core {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

}  // namespace

std::string namespaced_key(std::string_view ns, std::string_view key) { return concat({ns, ":", key}); }

std::string tile_cache_key(std::string_view layer_name, std::int64_t z, std::int64_t x, std::int64_t y) {
    // The to_string temporaries live until the end of this full expression, so the views in the
    // list stay valid while concat copies them. Layer "plots" at 14, 8500, 7800 gives
    // "plots:14:8500:7800".
    return concat({layer_name, ":", std::to_string(z), ":", std::to_string(x), ":", std::to_string(y)});
}

std::string centroid_cache_key(std::string_view layer_name) { return concat({"centroid:", layer_name}); }

std::string layer_invalidation_pattern(std::string_view ns, std::string_view layer_name) {
    return concat({ns, ":", layer_name, ":*"});
}

std::string all_invalidation_pattern(std::string_view ns) { return concat({ns, ":*"}); }

std::string custom_invalidation_pattern(std::string_view ns, std::string_view pattern) {
    return concat({ns, ":", pattern});
}

std::string xyz_rate_key(std::string_view client_ip) { return concat({"rate_limit:gis:", client_ip}); }

std::string bbox_rate_key(std::string_view client_ip) { return concat({"rate_limit:gis:bbox:", client_ip}); }

}  // namespace kavu::tile_gate::core
