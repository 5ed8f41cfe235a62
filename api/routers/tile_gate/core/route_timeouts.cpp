/*
 * Holds one process-wide set of time-outs, filled from the table of defaults on first use,
 * replaced whole by set_route_timeouts and read through the zoom bands for tile statements.
 */
#include "core/route_timeouts.hpp"

#include <cmath>

namespace kavu::tile_gate::core {

namespace {

// The assignment through this reference is not synchronised with readers, so it has to come before
// requests run.
RouteTimeouts& in_force() {
    static RouteTimeouts timeouts = default_route_timeouts();
    return timeouts;
}

}  // namespace

RouteTimeouts default_route_timeouts() {
    RouteTimeouts timeouts;
    for (const TimeoutSetting& setting : TIMEOUT_SETTINGS) timeouts.*setting.field = setting.default_seconds;
    return timeouts;
}

const RouteTimeouts& route_timeouts() { return in_force(); }

void set_route_timeouts(const RouteTimeouts& timeouts) { in_force() = timeouts; }

bool valid_timeout(double seconds) { return std::isfinite(seconds) && seconds > 0; }

double tile_query_timeout(const RouteTimeouts& timeouts, std::int64_t z) {
    // Upper bounds are inclusive and tested in rising order: zoom 10 takes tile_to_z10, zoom 11
    // tile_to_z14.
    if (z <= 6) return timeouts.tile_to_z6;
    if (z <= 10) return timeouts.tile_to_z10;
    if (z <= 14) return timeouts.tile_to_z14;
    if (z <= 16) return timeouts.tile_to_z16;
    return timeouts.tile_above_z16;
}

double xyz_query_timeout(std::int64_t z) { return tile_query_timeout(route_timeouts(), z); }

}  // namespace kavu::tile_gate::core
