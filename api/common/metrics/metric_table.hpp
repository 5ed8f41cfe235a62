// The service's metric families, as data: each family's name, help text,
// type, label dimensions and (for histograms) bucket bounds.
//
// Every label takes its value from a fixed list, so the set of series is
// known when the module is built: a request cannot add one (an unknown
// layer counts as "unknown"). That is what lets each process keep its
// figures in one flat array of slots, the same layout in every worker, that
// the exposition sums slot by slot.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kavu::metrics {

enum class Kind { Counter, Gauge, Histogram };

// One label dimension: its name and its values, the last the catch-all.
struct Dimension {
    std::string_view name;
    std::span<const std::string_view> values;
};

enum Dim : int {
    Route,
    Layer,
    ZoomBand,
    CacheResult,
    StatusClass,
    RedisOp,
    FailureKind,
    SqlstateClass,
    Cause,
    PlanKind
};

// The metric families; the enum's order is the table's order.
enum Family : int {
    Requests,
    RequestDuration,
    TileBytes,
    StatementDuration,
    StatementTimeouts,
    DatabaseErrors,
    PoolCheckedOut,
    PoolSize,
    RedisDuration,
    RedisFailures,
    RateLimitRefusals,
    Invalidations,
    InvalidatedKeys,
    Plans,
    PlanDuration,
    PlanFailures,
    FAMILY_COUNT
};

struct FamilySpec {
    std::string_view name;
    std::string_view help;
    Kind kind;
    std::span<const Dim> dims;
    std::span<const double> buckets;  // histograms: upper bounds, ascending
    double sum_scale;                 // a histogram's sum is kept as an integer of value * sum_scale
};

std::span<const Dimension> dimensions();
std::span<const FamilySpec> families();
inline const FamilySpec& family(Family f) { return families()[f]; }
inline const Dimension& dimension(Dim d) { return dimensions()[d]; }

// The index of `value` among the dimension's values; the last (catch-all)
// value for one it does not list.
int value_index(Dim d, std::string_view value);

// ---- Label values the endpoints name by position ------------------------------
// (each the index of its text in the dimension's list)
enum class RouteId : int {
    Xyz,
    Composite,
    Bbox,
    Centroid,
    ZoomInfo,
    Tilejson,
    Layers,
    Invalidate,
    Health,
    Plans,
    Other
};
enum class Cache : int { Hit, Miss, Error, Bypass };
enum class Op : int { CountAndRead, Count, Get, Set, Scan, Delete, Health, Other };
enum class Failure : int { Timeout, Connection, Other };
enum class InvalidationCause : int { Manual, Pattern, ChangeFeed, Area };
enum class Plan : int { Plan, Sheet };

// The zoom band of a tile (the statement time-out's bands): "0-6", "7-10",
// "11-14", "15-16", "17+"; "none" for a request without a zoom.
int zoom_band_index(std::int64_t zoom);
int no_zoom_index();
// "2xx" .. "5xx" for a status code, "other" outside 100..599.
int status_class_index(int status);
// The SQLSTATE class (first two characters) among those kept; "other" else.
int sqlstate_class_index(std::string_view sqlstate);

// The route label of an endpoint, by the endpoint function's name (Other
// for one the table lacks).
RouteId route_of_endpoint(std::string_view endpoint_name);
// A real layer's index, or "unknown" ("none" is not a layer a client can name).
int layer_index(std::string_view layer_name);
int no_layer_index();

// The cache result of an answer: "hit" when the route answered from the
// cache (X-Cache: HIT), "miss" for another success of a route that reads the
// cache, "error" for a server-side failure of one (5xx, 408: the database
// failed or timed out), "bypass" for a refusal and every route without a cache.
Cache cache_result(RouteId route, int status, bool cache_hit_header);
bool reads_cache(RouteId route);

}  // namespace kavu::metrics
