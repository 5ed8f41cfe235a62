// The time-outs of the routes as settings: one table of {environment
// variable, default, meaning}, read once when the module starts (the binding
// looks each name up in the environment) and then looked up by the endpoints
// on every request, which costs a field read.
//
// The defaults are the service's own bounds: those of the XYZ zoom bands
// here, the others beside the route they belong to (core/bbox.hpp,
// core/discovery.hpp, ...). A deployment or a test
// run may shorten or lengthen them; the answers' texts do not change with
// them ("Tile generation timeout at zoom 9" whatever the zoom's bound is).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bbox.hpp"
#include "core/database_faults.hpp"
#include "core/discovery.hpp"
#include "core/tile_request.hpp"
#include "core/tilejson.hpp"

namespace kavu::tile_gate::core {

// Seconds, one field per setting.
struct RouteTimeouts {
    // The XYZ tile statement by zoom band (z <= 6, <= 10, <= 14, <= 16, above).
    double tile_to_z6 = 0, tile_to_z10 = 0, tile_to_z14 = 0, tile_to_z16 = 0, tile_above_z16 = 0;
    double bbox_query = 0, centroid_query = 0, tilejson_query = 0;
    // Every Redis round trip of a request of the route: rate limit, cache
    // read, cache write. The tile one is also safe_cache_get's default.
    double tile_cache = 0, bbox_cache = 0, centroid_cache = 0, tilejson_cache = 0;
    // Beyond the statement's own time-out, for taking the connection, commit
    // or rollback and close (core/database_faults.hpp).
    double db_cleanup_margin = 0;

    bool operator==(const RouteTimeouts&) const = default;
};

struct TimeoutSetting {
    std::string_view name;  // the environment variable
    double default_seconds;
    std::string_view meaning;
    double RouteTimeouts::*field;
};

inline constexpr TimeoutSetting TIMEOUT_SETTINGS[] = {
    {"KAVU_TILE_TIMEOUT_Z6", 10.0, "XYZ tile statement at zooms up to 6", &RouteTimeouts::tile_to_z6},
    {"KAVU_TILE_TIMEOUT_Z10", 12.0, "XYZ tile statement at zooms 7 to 10", &RouteTimeouts::tile_to_z10},
    {"KAVU_TILE_TIMEOUT_Z14", 15.0, "XYZ tile statement at zooms 11 to 14", &RouteTimeouts::tile_to_z14},
    {"KAVU_TILE_TIMEOUT_Z16", 20.0, "XYZ tile statement at zooms 15 and 16", &RouteTimeouts::tile_to_z16},
    {"KAVU_TILE_TIMEOUT_Z20", 30.0, "XYZ tile statement at zooms above 16", &RouteTimeouts::tile_above_z16},
    {"KAVU_BBOX_TIMEOUT", BBOX_QUERY_TIMEOUT, "bounding-box tile statement", &RouteTimeouts::bbox_query},
    {"KAVU_CENTROID_TIMEOUT", CENTROID_QUERY_TIMEOUT, "layer centroid statement", &RouteTimeouts::centroid_query},
    {"KAVU_TILEJSON_TIMEOUT", TILEJSON_QUERY_TIMEOUT, "TileJSON statement", &RouteTimeouts::tilejson_query},
    {"KAVU_TILE_CACHE_TIMEOUT", CACHE_READ_TIMEOUT,
     "each Redis round trip of an XYZ, composite or fast-lane tile request; safe_cache_get's default",
     &RouteTimeouts::tile_cache},
    {"KAVU_BBOX_CACHE_TIMEOUT", BBOX_CACHE_READ_TIMEOUT, "each Redis round trip of a bounding-box request",
     &RouteTimeouts::bbox_cache},
    {"KAVU_CENTROID_CACHE_TIMEOUT", CENTROID_CACHE_READ_TIMEOUT, "each Redis round trip of a centroid request",
     &RouteTimeouts::centroid_cache},
    {"KAVU_TILEJSON_CACHE_TIMEOUT", TILEJSON_CACHE_READ_TIMEOUT, "each Redis round trip of a TileJSON request",
     &RouteTimeouts::tilejson_cache},
    {"KAVU_DB_CLEANUP_MARGIN", DB_CLEANUP_MARGIN,
     "a request's database work beyond its statement's time-out (connection, commit or rollback, close)",
     &RouteTimeouts::db_cleanup_margin},
};

// Every field at its default.
RouteTimeouts default_route_timeouts();

// The time-outs in force: the defaults until set_route_timeouts is called
// (by the module's start-up, before any request).
const RouteTimeouts& route_timeouts();
void set_route_timeouts(const RouteTimeouts& timeouts);

// A usable setting: a finite number of seconds above 0.
bool valid_timeout(double seconds);

// The XYZ tile statement's time-out at zoom z, by band.
double tile_query_timeout(const RouteTimeouts& timeouts, std::int64_t z);

// Seconds allowed for the tile statement at zoom z, by the settings in
// force; by default
// z <= 6: 10.0, <= 10: 12.0, <= 14: 15.0, <= 16: 20.0, otherwise 30.0.
double xyz_query_timeout(std::int64_t z);

}  // namespace kavu::tile_gate::core
