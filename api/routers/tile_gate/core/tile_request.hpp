// Pure decisions and texts of the XYZ tile endpoint and the shared answer
// conventions of the other endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

// A refusal of an endpoint: the HTTP status and the plain-text detail that the
// binding raises as HTTPException(status_code=status, detail=detail).
struct HttpError {
    int status = 0;
    std::string detail;

    bool operator==(const HttpError&) const = default;
};

inline constexpr std::string_view MVT_MEDIA_TYPE = "application/vnd.mapbox-vector-tile";

// True when (z, x, y) names a tile of the supported pyramid:
// 1 <= z <= 20 and 0 <= x < 2**z and 0 <= y < 2**z.  z is checked first, so
// 2**z never exceeds 2**20.
bool validate_tile_coords(std::int64_t z, std::int64_t x, std::int64_t y);

// Seconds a cache read may take by default (safe_cache_get), and so on the
// XYZ route: the default of the setting KAVU_TILE_CACHE_TIMEOUT. Every Redis
// round trip of a route (rate limit, read, write) has its route's read bound:
// a stalled Redis costs a request a few seconds at most, never the client's
// own socket time-outs and retries.
inline constexpr double CACHE_READ_TIMEOUT = 1.0;

// Rate limit: more than this many requests per client address within the
// counter's one-second window are refused with 429 and XYZ_RATE_LIMIT_DETAIL.
inline constexpr int XYZ_RATE_LIMIT = 40;
inline constexpr int RATE_WINDOW_SECONDS = 1;
inline constexpr std::string_view XYZ_RATE_LIMIT_DETAIL = "Too many map requests. Please slow down panning.";

// Zooms at or below this one log the layers listed at z (listed_at_zoom) as a
// suggestion when a layer is refused for its minimum zoom.
inline constexpr int SUGGESTION_MAX_ZOOM = 6;

// The XYZ endpoint's refusals after the rate limit, first failure wins:
//   layer not in the catalogue (the caller's test of LAYER_CONFIG, passed as
//   `in_catalogue`)                          404 layer_not_found_detail
//   validate_tile_coords(z, x, y) is false   400 invalid_tile_coords_detail
// The texts show the caller's str() of each value (`*_text`).
std::optional<HttpError> check_tile_request(bool in_catalogue, std::string_view layer_name, std::int64_t z,
                                            std::int64_t x, std::int64_t y, std::string_view z_text,
                                            std::string_view x_text, std::string_view y_text);

// Error details.
// 404: "Layer '{layer_name}' not found" (XYZ, bbox, zoom info and centroid endpoints)
std::string layer_not_found_detail(std::string_view layer_name);
// 400: "Invalid tile coordinates: z={z}, x={x}, y={y}"
std::string invalid_tile_coords_detail(std::int64_t z, std::int64_t x, std::int64_t y);
// Same, from the caller's str() of each value (Python ints outside int64).
std::string invalid_tile_coords_detail(std::string_view z, std::string_view x, std::string_view y);
// 408: "Tile generation timeout at zoom {z}"
std::string tile_timeout_detail(std::int64_t z);
inline constexpr std::string_view DATABASE_ERROR_DETAIL = "Database error";         // 500
inline constexpr std::string_view INTERNAL_ERROR_DETAIL = "Internal server error";  // 500

// "public, max-age={ttl}", the Cache-Control value of a cache hit.
std::string cache_control_value(std::int64_t ttl);

// 404 of the cache invalidation endpoint for a name that is neither "all" nor
// a catalogue key: "Layer '{layer_name}' not found. Valid layers: {valid_layers}",
// `valid_layers` being the caller's str() of the catalogue's key list, e.g.
// "['plots', 'beacons']".
inline constexpr std::string_view INVALIDATE_ALL_NAME = "all";
std::string invalidation_layer_not_found_detail(std::string_view layer_name, std::string_view valid_layers);

}  // namespace kavu::tile_gate::core
