/*
 * Holds the metric families and their label values as constant tables, and maps endpoint names,
 * layers, zooms, status codes and SQLSTATEs to positions in them. The enums of the header index
 * these tables, so a list and its enum must change together. The recorder derives its slot layout
 * and hash from the same tables. Adding, removing or renaming a label value or family therefore
 * changes the hash, and files written under the old one are no longer summed.
 */
#include "metrics/metric_table.hpp"

#include <array>

namespace kavu::metrics {

namespace {

using V = std::string_view;

// Same order as RouteId, whose values are used as indexes here.
constexpr std::array<V, 11> ROUTES = {"xyz",    "composite",  "bbox",   "centroid", "zoom_info", "tilejson",
                                      "layers", "invalidate", "health", "plans",    "other"};
// The default catalogue's layers; a layer a host adds counts as "unknown".
constexpr std::array<V, 7> LAYERS = {"plots", "beacons", "cadzones", "districts", "lgas", "none", "unknown"};
// zoom_band_index returns these positions as plain numbers, so a new or moved band needs its
// thresholds changed too. "none" must stay last for no_zoom_index.
constexpr std::array<V, 6> ZOOM_BANDS = {"0-6", "7-10", "11-14", "15-16", "17+", "none"};
// Same order as the Cache enum.
constexpr std::array<V, 4> CACHE_RESULTS = {"hit", "miss", "error", "bypass"};
constexpr std::array<V, 5> STATUS_CLASSES = {"2xx", "3xx", "4xx", "5xx", "other"};
// Same order as the Op enum.
constexpr std::array<V, 8> REDIS_OPS = {"count_and_read", "count", "get", "set", "scan", "delete", "health", "other"};
constexpr std::array<V, 3> FAILURE_KINDS = {"timeout", "connection", "other"};
// Connection, data, integrity, transaction state, rollback, syntax/access,
// resources, limits, state, operator intervention, system, internal.
constexpr std::array<V, 13> SQLSTATE_CLASSES = {"08", "22", "23", "25", "40", "42",   "53",
                                                "54", "55", "57", "58", "XX", "other"};
// Same order as InvalidationCause. There is no catch-all text here, so callers must pass a listed
// cause: anything else is mapped to the last entry, "area".
constexpr std::array<V, 4> CAUSES = {"manual", "pattern", "change_feed", "area"};
constexpr std::array<V, 2> PLAN_KINDS = {"plan", "sheet"};

// Indexed by Dim, so the order must match that enum. Two dimensions share the label name "kind";
// that works as long as no family uses both, since a label name may occur only once in a series.
constexpr std::array<Dimension, 10> DIMENSIONS = {{
    {"route", ROUTES},
    {"layer", LAYERS},
    {"zoom", ZOOM_BANDS},
    {"cache", CACHE_RESULTS},
    {"status", STATUS_CLASSES},
    {"operation", REDIS_OPS},
    {"kind", FAILURE_KINDS},
    {"sqlstate_class", SQLSTATE_CLASSES},
    {"cause", CAUSES},
    {"kind", PLAN_KINDS},
}};

// 0.5 ms to 30 s.
constexpr std::array<double, 16> SECONDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,    10,    20,   30};
// 1 KiB to 4 MiB.
constexpr std::array<double, 12> BYTES = {1024,   4096,   16384,   32768,   65536,   131072,
                                          262144, 524288, 1048576, 2097152, 4194304, 8388608};
// Durations are observed in seconds but summed as whole nanoseconds, which lets the sum live in an
// integer slot.
constexpr double NANOSECONDS = 1e9;

// The order of dimensions is also the order in which callers pass label indexes and in which
// labels are written. This list spans 11 * 7 * 6 * 4 * 5 = 9240 series, so one more dimension
// multiplies every worker's file.
constexpr std::array<Dim, 5> REQUEST_DIMS = {Route, Layer, ZoomBand, CacheResult, StatusClass};
// Without the status class: a histogram takes 18 slots per series here, so these 1848 series
// already need 33264 slots.
constexpr std::array<Dim, 4> ROUTE_LAYER_ZOOM_CACHE = {Route, Layer, ZoomBand, CacheResult};
constexpr std::array<Dim, 1> LAYER_ONLY = {Layer};
constexpr std::array<Dim, 2> LAYER_ZOOM = {Layer, ZoomBand};
constexpr std::array<Dim, 1> ROUTE_ONLY = {Route};
constexpr std::array<Dim, 1> SQLSTATE_ONLY = {SqlstateClass};
constexpr std::array<Dim, 1> OP_ONLY = {RedisOp};
constexpr std::array<Dim, 2> OP_KIND = {RedisOp, FailureKind};
constexpr std::array<Dim, 1> CAUSE_ONLY = {Cause};
constexpr std::array<Dim, 1> PLAN_ONLY = {PlanKind};

// Indexed by Family, so rows must keep the enum's order. Counters and gauges have no buckets and a
// scale of 1; unlabelled families have exactly one series.
constexpr std::array<FamilySpec, FAMILY_COUNT> FAMILIES = {{
    {"kavu_requests_total",
     "Requests answered, by route, layer, zoom band, cache result and status class.",
     Kind::Counter,
     REQUEST_DIMS,
     {},
     1},
    {"kavu_request_duration_seconds", "Time from a request's arrival at the module to its last body byte.",
     Kind::Histogram, ROUTE_LAYER_ZOOM_CACHE, SECONDS, NANOSECONDS},
    {"kavu_tile_bytes", "Size of the tile bodies sent (after the module's own compression, if any).", Kind::Histogram,
     LAYER_ONLY, BYTES, 1},
    {"kavu_db_statement_duration_seconds", "Time of the tile statements, by layer and zoom band.", Kind::Histogram,
     LAYER_ZOOM, SECONDS, NANOSECONDS},
    {"kavu_db_timeouts_total", "Statements cut off by their time-out (answered 408).", Kind::Counter, {}, {}, 1},
    {"kavu_db_errors_total",
     "Failed statements other than time-outs, by SQLSTATE class.",
     Kind::Counter,
     SQLSTATE_ONLY,
     {},
     1},
    {"kavu_db_pool_checked_out", "Database connections checked out of the pool.", Kind::Gauge, {}, {}, 1},
    {"kavu_db_pool_size", "Database connections the pool holds (checked in and out).", Kind::Gauge, {}, {}, 1},
    {"kavu_redis_duration_seconds", "Redis round trips, by operation.", Kind::Histogram, OP_ONLY, SECONDS, NANOSECONDS},
    {"kavu_redis_failures_total", "Failed Redis operations, by operation and kind.", Kind::Counter, OP_KIND, {}, 1},
    {"kavu_rate_limit_refusals_total",
     "Requests refused by the per-client rate limit (429).",
     Kind::Counter,
     ROUTE_ONLY,
     {},
     1},
    {"kavu_invalidations_total", "Cache invalidations carried out, by cause.", Kind::Counter, CAUSE_ONLY, {}, 1},
    {"kavu_invalidated_keys_total", "Cache keys dropped by invalidations, by cause.", Kind::Counter, CAUSE_ONLY, {}, 1},
    {"kavu_plans_total", "Survey plans and sheets drawn.", Kind::Counter, PLAN_ONLY, {}, 1},
    {"kavu_plan_duration_seconds", "Time to draw a survey plan or sheet.", Kind::Histogram, PLAN_ONLY, SECONDS,
     NANOSECONDS},
    {"kavu_plan_failures_total", "Survey plans and sheets that failed to draw.", Kind::Counter, PLAN_ONLY, {}, 1},
}};

struct EndpointRoute {
    std::string_view endpoint;
    RouteId route;
};
// Several endpoints may share a route: both health checks count as Health, and the three plan
// endpoints as Plans.
constexpr std::array<EndpointRoute, 12> ENDPOINT_ROUTES = {{
    {"get_tile_xyz", RouteId::Xyz},
    {"get_tile_bbox", RouteId::Bbox},
    {"get_central_tile_info", RouteId::Centroid},
    {"get_layer_zoom_info", RouteId::ZoomInfo},
    {"get_layer_tilejson", RouteId::Tilejson},
    {"get_available_layers", RouteId::Layers},
    {"invalidate_cache_endpoint", RouteId::Invalidate},
    {"health_check", RouteId::Health},
    {"readiness_check", RouteId::Health},
    {"get_plan", RouteId::Plans},
    {"get_plan_sheet_pdf", RouteId::Plans},
    {"get_plan_sheet_png", RouteId::Plans},
}};

// Must be raised with each layer added before "none". Otherwise the new layer would count as
// "unknown" and no_layer_index would point at it.
constexpr std::size_t REAL_LAYERS = 5;  // LAYERS before "none" and "unknown"

}  // namespace

// A linear search over a dozen entries; the comparison is exact and case-sensitive.
RouteId route_of_endpoint(std::string_view endpoint_name) {
    for (const EndpointRoute& entry : ENDPOINT_ROUTES)
        if (entry.endpoint == endpoint_name) return entry.route;
    return RouteId::Other;
}

// Only the real layers are searched, so a client that sends the text "none" gets 6 ("unknown") and
// not 5.
int layer_index(std::string_view layer_name) {
    for (std::size_t i = 0; i < REAL_LAYERS; ++i)
        if (LAYERS[i] == layer_name) return static_cast<int>(i);
    return static_cast<int>(LAYERS.size()) - 1;
}

// "none" comes right after the real layers, so their count is its index.
int no_layer_index() { return static_cast<int>(REAL_LAYERS); }

bool reads_cache(RouteId route) {
    return route == RouteId::Xyz || route == RouteId::Composite || route == RouteId::Bbox || route == RouteId::Centroid;
}

// The order of the tests matters: a route without a cache is settled first, and a hit header wins
// over the status. For a cached route without that header, 200 and 304 give Miss, 408 and 503 give
// Error, and 404 gives Bypass.
Cache cache_result(RouteId route, int status, bool cache_hit_header) {
    if (!reads_cache(route)) return Cache::Bypass;
    if (cache_hit_header) return Cache::Hit;
    // 408 is tested by itself because it lies in the 4xx range but stands for a statement
    // time-out, not a refusal.
    if (status >= 500 || status == 408) return Cache::Error;
    if (status >= 200 && status < 400) return Cache::Miss;
    return Cache::Bypass;
}

std::span<const Dimension> dimensions() { return DIMENSIONS; }
std::span<const FamilySpec> families() { return FAMILIES; }

int value_index(Dim d, std::string_view value) {
    const auto values = DIMENSIONS[d].values;
    // The last value is not compared, because falling out of the loop returns its index anyway.
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
        if (values[i] == value) return static_cast<int>(i);
    return static_cast<int>(values.size()) - 1;
}

// Each test relies on the ones before it, so the bounds must stay ascending. Zoom 12 passes 6 and
// 10 and gives 2 ("11-14"); negative zooms fall into band 0.
int zoom_band_index(std::int64_t zoom) {
    if (zoom <= 6) return 0;
    if (zoom <= 10) return 1;
    if (zoom <= 14) return 2;
    if (zoom <= 16) return 3;
    return 4;
}

int no_zoom_index() { return static_cast<int>(ZOOM_BANDS.size()) - 1; }

int status_class_index(int status) {
    // 404 / 100 - 2 gives 2, "4xx". Codes below 200 would give a negative index and so go to the
    // last class.
    if (status >= 200 && status < 600) return status / 100 - 2;
    return static_cast<int>(STATUS_CLASSES.size()) - 1;
}

// "40001" is cut to "40" and gives index 4. A text shorter than two characters has no class and
// counts as "other".
int sqlstate_class_index(std::string_view sqlstate) {
    if (sqlstate.size() < 2) return static_cast<int>(SQLSTATE_CLASSES.size()) - 1;
    return value_index(SqlstateClass, sqlstate.substr(0, 2));
}

}  // namespace kavu::metrics
