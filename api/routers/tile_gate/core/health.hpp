// The health check's answer: fixed texts, the body's keys in answer order and
// the bound on the cache probe.
#pragma once

#include <string_view>

namespace kavu::tile_gate::core {

// The probe is one GET of HEALTH_CHECK_KEY (core/cache_keys.hpp) through the
// cache, allowed this many seconds; a missing key is the normal, healthy case.
inline constexpr double HEALTH_PROBE_TIMEOUT = 2.0;

// Beside it, the database is probed with this statement on a session of the
// host's get_db, under the same bound.
inline constexpr std::string_view HEALTH_DATABASE_PROBE_SQL = "SELECT 1";

// Body keys, in this order.
inline constexpr std::string_view HEALTH_KEY_STATUS = "status";
inline constexpr std::string_view HEALTH_KEY_CACHE_STATUS = "cache_status";
inline constexpr std::string_view HEALTH_KEY_AVAILABLE_LAYERS = "available_layers";  // catalogue keys, in order
inline constexpr std::string_view HEALTH_KEY_ZOOM_SUPPORT = "zoom_support";
inline constexpr std::string_view HEALTH_KEY_DATABASE_STATUS = "database_status";  // after the others

// "status" is always HEALTHY: the service answers, and a monitor reads
// "cache_status" and "database_status" to see an outage.
inline constexpr std::string_view HEALTHY = "healthy";
inline constexpr std::string_view UNHEALTHY = "unhealthy";
inline constexpr std::string_view ZOOM_SUPPORT_TEXT = "1-20 with layer-specific minimums";

inline constexpr std::string_view HEALTH_CHECK_DOC = "Health check endpoint for monitoring.";

}  // namespace kavu::tile_gate::core
