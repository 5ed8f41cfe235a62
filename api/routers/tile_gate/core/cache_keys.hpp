// Redis key texts of the tile service: the cache namespace layout, the keys
// the endpoints cache under, the invalidation match patterns and the
// rate-limit counters.
//
// A cache entry lives under "{namespace}:{key}": the namespace, one colon,
// then the caller's key unchanged (nothing escaped, hashed or truncated).
// Tile keys begin with the layer name, so "{namespace}:{layer}:*" covers every
// tile of one layer at every zoom but not the "bbox:" and "centroid:" entries;
// "{namespace}:*" covers everything the service stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

inline constexpr std::string_view CACHE_NAMESPACE = "mvt_v8";         // the module's cache
inline constexpr std::string_view DEFAULT_CACHE_NAMESPACE = "mvt";    // cache class default
inline constexpr std::string_view HEALTH_CHECK_KEY = "health_check";  // probed, never written

// "{ns}:{key}"
std::string namespaced_key(std::string_view ns, std::string_view key);

// XYZ tile: "{layer_name}:{z}:{x}:{y}"
std::string tile_cache_key(std::string_view layer_name, std::int64_t z, std::int64_t x, std::int64_t y);

// Layer centroid answer: "centroid:{layer_name}"
std::string centroid_cache_key(std::string_view layer_name);

// (The bounding-box key is built by bbox_cache_key in core/bbox.hpp.)

// Invalidation match patterns (Redis SCAN MATCH globs), all including the
// namespace:
//   one layer       "{ns}:{layer_name}:*"
//   everything      "{ns}:*"
//   caller pattern  "{ns}:{pattern}"   (pattern passed through unchanged)
std::string layer_invalidation_pattern(std::string_view ns, std::string_view layer_name);
std::string all_invalidation_pattern(std::string_view ns);
std::string custom_invalidation_pattern(std::string_view ns, std::string_view pattern);

// Rate-limit counters live outside the cache namespace.  The client address
// is the request's client host, or UNKNOWN_CLIENT when the request has none.
inline constexpr std::string_view UNKNOWN_CLIENT = "unknown";
// "rate_limit:gis:" + client_ip
std::string xyz_rate_key(std::string_view client_ip);
// "rate_limit:gis:bbox:" + client_ip
std::string bbox_rate_key(std::string_view client_ip);

}  // namespace kavu::tile_gate::core
