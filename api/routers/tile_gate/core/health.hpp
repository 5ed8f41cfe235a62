// The health check's answer: fixed texts, the body's keys in answer order and
// the bound on the cache probe; and the readiness check's, which has the same
// probes and body.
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

// The HTTP status and the "status" text of an answer, from what the probes
// found (the cache and the database usable or not).
struct HealthAnswer {
    int http_status;
    std::string_view status;
};

// Health: the service answers, so 200 and HEALTHY whatever the probes found.
constexpr HealthAnswer health_answer(bool, bool) { return {200, HEALTHY}; }

// Readiness, for a load balancer's check: 200 and HEALTHY only when both
// are usable; else 503 and UNHEALTHY, so that the host leaves rotation while
// it cannot serve tiles as it should.
constexpr HealthAnswer readiness_answer(bool cache_healthy, bool database_healthy) {
    return cache_healthy && database_healthy ? HealthAnswer{200, HEALTHY} : HealthAnswer{503, UNHEALTHY};
}

inline constexpr std::string_view READINESS_PATH = "/ready/";
inline constexpr std::string_view READINESS_CHECK_DOC =
    "Readiness check for load balancers: 200 when the database and the tile cache answer, else 503.";

}  // namespace kavu::tile_gate::core
