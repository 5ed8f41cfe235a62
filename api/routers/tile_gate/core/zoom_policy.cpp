/*
 * Finds the tile settings for a zoom by walking a table of bands in ascending order and taking the
 * first whose upper bound reaches it. Whole and real zooms share one template, and the zoom
 * listing calls the same lookup, so they cannot disagree.
 */
#include "core/zoom_policy.hpp"

#include <array>

namespace kavu::tile_gate::core {

namespace {

struct Band {
    std::int64_t max_zoom;  // inclusive upper bound of the band
    ZoomConfig config;
};

// Must stay in ascending order, since the first match wins: zoom 9 passes over 4, 6 and 8 and
// takes the band up to 10, tolerance 100.
constexpr std::array<Band, 7> BANDS = {{
    {4, {1000, 2000, 512, CACHE_TTL_LONG}},
    {6, {500, 3000, 256, CACHE_TTL_LONG}},
    {8, {250, 5000, 256, CACHE_TTL_LONG}},
    {10, {100, 8000, 256, CACHE_TTL_LONG}},
    {12, {50, 10000, 256, CACHE_TTL_SHORT}},
    {14, {10, 15000, 64, CACHE_TTL_SHORT}},
    {16, {0, 20000, 16, CACHE_TTL_SHORT}},
}};
constexpr ZoomConfig TOP_BAND = {0, 30000, 8, CACHE_TTL_SHORT};

constexpr std::array<TextEntry, 4> RECOMMENDATIONS = {{
    {"world_view", "Use 'lgas' or 'districts' for zoom 1-6"},
    {"regional_view", "Use 'cadzones' for zoom 4-10"},
    {"detailed_view", "Use 'plots' for zoom 8+"},
    {"precise_view", "Use 'beacons' for zoom 12+"},
}};

}  // namespace

// The same comparisons for whole and real zooms (a NaN is below nothing and
// within no band, so it takes the last band, as the comparisons say).
template <class Zoom>
std::optional<ZoomConfig> zoom_config_of(Zoom zoom, double min_zoom) {
    // Comes before the bands, because a negative zoom would otherwise match the first one: -1 <=
    // 4.
    if (static_cast<double>(zoom) < min_zoom) return std::nullopt;
    for (const Band& band : BANDS)
        if (zoom <= static_cast<Zoom>(band.max_zoom)) return band.config;
    return TOP_BAND;
}

std::optional<ZoomConfig> zoom_config(std::int64_t zoom, double min_zoom) { return zoom_config_of(zoom, min_zoom); }

std::optional<ZoomConfig> zoom_config_real(double zoom, double min_zoom) { return zoom_config_of(zoom, min_zoom); }

std::string_view simplification_class(std::int64_t tolerance) {
    // The bounds are strict, so tolerance 500 is "moderate" and 100 is "light".
    if (tolerance > 500) return "heavy";
    if (tolerance > 100) return "moderate";
    if (tolerance > 0) return "light";
    return "none";
}

std::vector<ZoomLevel> zoom_levels(double min_zoom) {
    std::vector<ZoomLevel> levels;
    for (int zoom = ZOOM_INFO_MIN_ZOOM; zoom <= ZOOM_INFO_MAX_ZOOM; ++zoom) {
        ZoomLevel level{zoom, zoom_config(zoom, min_zoom), {}};
        // With min_zoom 8, zooms 1 to 7 keep an empty class and zoom 8, tolerance 250, gets
        // "moderate".
        if (level.config) level.simplification = simplification_class(level.config->tolerance);
        levels.push_back(level);
    }
    return levels;
}

std::span<const TextEntry> zoom_info_recommendations() { return RECOMMENDATIONS; }

}  // namespace kavu::tile_gate::core
