// Zoom policy: whether a layer is served at a zoom and how coarse its tiles are.
//
// A fixed table of zoom bands; low zooms get heavy simplification, few
// features, a wide clipping buffer and a long cache life, so that a layer
// still shows features when the map is zoomed out.
//
//   zoom <= 4   tolerance 1000  feature_limit  2000  buffer 512  ttl 7200
//   zoom <= 6             500                  3000         256      7200
//   zoom <= 8             250                  5000         256      7200
//   zoom <= 10            100                  8000         256      7200
//   zoom <= 12             50                 10000         256      1800
//   zoom <= 14             10                 15000          64      1800
//   zoom <= 16              0                 20000          16      1800
//   above                   0                 30000           8      1800
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"

namespace kavu::tile_gate::core {

// The zoom configuration record (Python dict keys, in this order:
// tolerance, feature_limit, buffer, cache_ttl).
struct ZoomConfig {
    int tolerance = 0;      // ST_SimplifyPreserveTopology tolerance (m); 0 = none
    int feature_limit = 0;  // band limit, before the MAX_FEATURES_GLOBAL cap
    int buffer = 0;         // ST_AsMVTGeom buffer in tile-extent units
    int cache_ttl = 0;      // seconds; CACHE_TTL_LONG or CACHE_TTL_SHORT

    bool operator==(const ZoomConfig&) const = default;
};

// The band record for `zoom`, or nullopt when `zoom` is below `min_zoom`
// (the layer record's value; 0 for a layer the catalogue lacks, so such a
// layer is served at every zoom >= 0).  Any int64 is accepted: a zoom above
// 16 takes the last band, a negative zoom is below every min_zoom >= 0.
std::optional<ZoomConfig> zoom_config(std::int64_t zoom, double min_zoom);

// Same for a zoom given as a real number, compared with the band limits as
// numbers are (8.5 falls in the band up to 10, 7.5 is below min_zoom 8).
std::optional<ZoomConfig> zoom_config_real(double zoom, double min_zoom);

// ---- Zoom information of one layer ------------------------------------------

// Simplification class of a tolerance: > 500 "heavy", > 100 "moderate",
// > 0 "light", otherwise "none".
std::string_view simplification_class(std::int64_t tolerance);

inline constexpr int ZOOM_INFO_MIN_ZOOM = 1;
inline constexpr int ZOOM_INFO_MAX_ZOOM = 20;

// One entry of a layer's zoom information.  `config` is the policy's record
// (feature_limit uncapped) or nullopt when the layer is not served at `zoom`;
// `simplification` is simplification_class(config->tolerance), empty when
// not served.
struct ZoomLevel {
    int zoom = 0;
    std::optional<ZoomConfig> config;
    std::string_view simplification;
};

// Entries for zooms 1 to 20 in ascending order, for a layer of `min_zoom`.
std::vector<ZoomLevel> zoom_levels(double min_zoom);

// A fixed (key, text) pair of the JSON answers that describe layers.
struct TextEntry {
    std::string_view key;
    std::string_view text;
};

// The "recommendations" of the zoom information answer, in order:
// world_view, regional_view, detailed_view, precise_view.
std::span<const TextEntry> zoom_info_recommendations();

}  // namespace kavu::tile_gate::core
