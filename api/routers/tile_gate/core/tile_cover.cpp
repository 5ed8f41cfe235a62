/*
 * Works out which cached tiles and bounding-box entries a set of changed extents can touch. For
 * XYZ tiles, each served zoom gets its buffer margin, each extent becomes a block of tile indices,
 * and the blocks are collected until their count passes the limit. For bounding-box entries, the
 * box is read back from the key, widened and compared with the extents directly. Doubtful input
 * leans towards dropping: a NaN extent marks the whole zoom, and an unreadable key counts as
 * affected.
 */
#include "core/tile_cover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/bbox.hpp"
#include "core/mvt_sql.hpp"

namespace kavu::tile_gate::core {

namespace {

constexpr double EARTH_RADIUS = 6378137.0;
constexpr double PI = 3.14159265358979323846;
constexpr double MAX_LATITUDE = 85.0511287798066;  // the top edge of the Web Mercator square
constexpr double KEY_ROUNDING = 0.5;               // bbox keys hold whole metres (".0f")

Extent3857 ordered(const Extent3857& e) {
    return {std::min(e.min_x, e.max_x), std::min(e.min_y, e.max_y), std::max(e.min_x, e.max_x),
            std::max(e.min_y, e.max_y)};
}

// Only NaN fails here. Infinite corners pass and compare normally, and index_guess and the clamp
// in block_end bring them back to real tiles.
bool finite(const Extent3857& e) {
    return !std::isnan(e.min_x) && !std::isnan(e.min_y) && !std::isnan(e.max_x) && !std::isnan(e.max_y);
}

// Closed intervals [lo - margin, hi + margin] and [other_lo, other_hi] meet.
bool interval_meets(double lo, double hi, double margin, double other_lo, double other_hi) {
    return lo - margin <= other_hi && hi + margin >= other_lo;
}

bool boxes_meet(const Extent3857& a, double margin, const Extent3857& b) {
    return interval_meets(a.min_x, a.max_x, margin, b.min_x, b.max_x) &&
           interval_meets(a.min_y, a.max_y, margin, b.min_y, b.max_y);
}

// The envelope of tile column x / row y as the host's tile arithmetic gives it.
double column_min(std::int64_t x, double size) { return -WEB_MERCATOR_HALF_WORLD + static_cast<double>(x) * size; }
// Computed from x + 1 rather than by adding a width to column_min, so that neighbouring columns
// share the very same edge value and leave no gap through rounding.
double column_max(std::int64_t x, double size) { return -WEB_MERCATOR_HALF_WORLD + static_cast<double>(x + 1) * size; }
// Rows count southwards, so the lower edge of row y comes from y + 1.
double row_min(std::int64_t y, double size) { return WEB_MERCATOR_HALF_WORLD - static_cast<double>(y + 1) * size; }
double row_max(std::int64_t y, double size) { return WEB_MERCATOR_HALF_WORLD - static_cast<double>(y) * size; }

// The ends of the block of indices in [0, last] for which `meets` holds (it
// holds for one contiguous block, if any). `guess`, from dividing by the tile
// width, is off by at most one either way; the envelope test decides.
template <class Meets>
std::optional<std::int64_t> block_end(std::int64_t guess, std::int64_t last, std::int64_t step, Meets meets) {
    // step points into the block: +1 looks for its low end, -1 for its high end. The walk first
    // goes outwards, against step, for as long as the next tile still meets.
    std::int64_t i = std::clamp<std::int64_t>(guess, 0, last);
    while (i - step >= 0 && i - step <= last && meets(i - step)) i -= step;
    // When the guess itself lies outside the block, up to four tiles are tried inwards; a guess
    // that already meets is returned at once.
    for (int tries = 0; tries < 4 && i >= 0 && i <= last; ++tries, i += step)
        if (meets(i)) return i;
    return std::nullopt;
}

// A division result as an index guess, kept within a range that int64 holds.
std::int64_t index_guess(double value) {
    // Written as a negation so that NaN also ends up at -1. Both limits are applied before the
    // cast, since converting a double that int64 cannot hold is undefined.
    if (!(value > -1.0)) return -1;
    if (value > 1e15) return static_cast<std::int64_t>(1e15);
    return static_cast<std::int64_t>(std::floor(value));
}

// The whole field must be consumed, so "12x" is refused.
std::optional<double> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string owned(text);  // strtod reads "inf" and "nan" as ".0f" writes them
    char* end = nullptr;
    const double value = std::strtod(owned.c_str(), &end);
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return value;
}

// Empty fields are kept, as the field count tells the key forms apart: "a::b" gives three parts,
// and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::int64_t ZoomCover::tile_count() const {
    std::int64_t n = 0;
    for (const TileRange& r : ranges) n += r.count();
    return n;
}

// The world is 2^z tiles wide, so zoom 1 gives 20037508.34 m and each further zoom halves it.
double tile_width(int z) { return 2.0 * WEB_MERCATOR_HALF_WORLD / static_cast<double>(std::int64_t{1} << z); }

std::optional<double> tile_margin(int z, double min_zoom) {
    const std::optional<ZoomConfig> config = mvt_zoom_config(z, min_zoom);
    if (!config) return std::nullopt;
    // The buffer is in units of 1/4096 of the tile: 64 units at zoom 10, where a tile is about
    // 39135.76 m wide, make about 611.5 m.
    return tile_width(z) * config->buffer / MVT_EXTENT;
}

std::optional<TileRange> tiles_meeting(const Extent3857& extent_in, int z, double margin) {
    const Extent3857 e = ordered(extent_in);
    if (!finite(e)) return std::nullopt;
    const double size = tile_width(z);
    const std::int64_t last = (std::int64_t{1} << z) - 1;
    auto column_meets = [&](std::int64_t x) {
        return interval_meets(column_min(x, size), column_max(x, size), margin, e.min_x, e.max_x);
    };
    auto row_meets = [&](std::int64_t y) {
        return interval_meets(row_min(y, size), row_max(y, size), margin, e.min_y, e.max_y);
    };
    // Columns count from the west edge, rows from the north edge.
    const double west = (e.min_x + WEB_MERCATOR_HALF_WORLD - margin) / size;
    const double east = (e.max_x + WEB_MERCATOR_HALF_WORLD + margin) / size;
    // The northern edge gives the smallest row, so max_y pairs with y_min below and min_y with
    // y_max.
    const double north = (WEB_MERCATOR_HALF_WORLD - e.max_y - margin) / size;
    const double south = (WEB_MERCATOR_HALF_WORLD - e.min_y + margin) / size;
    // Extents well outside the pyramid are turned away before any index is clamped to an edge
    // tile. The slack of a tile or more leaves close cases to the exact envelope test.
    if (east < -1.0 || south < -1.0 || west > static_cast<double>(last) + 2.0 ||
        north > static_cast<double>(last) + 2.0)
        return std::nullopt;

    // The low ends start one tile further out because touching counts. At zoom 2 with no margin, a
    // point at x = 0 gives west = east = 2.0: column 1 ends at 0 and column 2 begins there, so the
    // range is 1 to 2, where flooring alone would start from 2.
    const auto x_min = block_end(index_guess(west) - 1, last, +1, column_meets);
    const auto x_max = block_end(index_guess(east), last, -1, column_meets);
    const auto y_min = block_end(index_guess(north) - 1, last, +1, row_meets);
    const auto y_max = block_end(index_guess(south), last, -1, row_meets);
    if (!x_min || !x_max || !y_min || !y_max || *x_min > *x_max || *y_min > *y_max) return std::nullopt;
    return TileRange{*x_min, *x_max, *y_min, *y_max};
}

std::vector<ZoomCover> layer_tile_cover(const std::vector<Extent3857>& extents, double min_zoom,
                                        std::int64_t tile_limit) {
    std::vector<ZoomCover> covers;
    for (int z = 0; z <= COVER_MAX_ZOOM; ++z) {
        const std::optional<double> margin = tile_margin(z, min_zoom);
        // Zoom 0 is never a valid tile address (the pyramid starts at 1).
        if (z < 1 || !margin) continue;
        ZoomCover cover{z, false, {}};
        for (const Extent3857& extent : extents) {
            // Tested on the corners as given, before any ordering: std::min and std::max return
            // their first argument when the second is NaN, so a NaN maximum would vanish.
            if (!finite(extent)) {
                cover.whole_zoom = true;
                break;
            }
            if (auto range = tiles_meeting(extent, z, *margin)) cover.ranges.push_back(*range);
            // Checked after each extent, so a large change stops early; a count equal to the limit
            // still keeps its blocks.
            if (cover.tile_count() > tile_limit) {
                cover.whole_zoom = true;
                break;
            }
        }
        // A cover is either whole or a list of blocks, never both. A zoom without affected tiles
        // is still added, with an empty list.
        if (cover.whole_zoom) cover.ranges.clear();
        covers.push_back(std::move(cover));
    }
    return covers;
}

std::optional<Extent3857> bbox_key_box(std::string_view key, std::string_view layer) {
    const std::string prefix = "bbox:" + std::string(layer) + ":";
    // The prefix ends in a colon, so a layer "road" does not claim the keys of "roads".
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::vector<std::string_view> fields = split(key.substr(prefix.size()), ':');
    auto flag = [](std::string_view f) { return f == "True" || f == "False"; };
    // min_x, min_y, max_x, max_y, max_features, True|False[, simplified]; or
    // the form with the input box and its SRID before the limit, written by
    // earlier releases: min_x, min_y, max_x, max_y, 4326|3857, max_features, True|False.
    const bool with_srid = fields.size() == 7 && (fields[4] == "4326" || fields[4] == "3857") && flag(fields[6]);
    // Both forms can have seven fields, and the last one decides: a flag there means the SRID
    // form. A key ending in "4326:True:simplified" comes here, its 4326 being the feature limit.
    if (!with_srid) {
        if (fields.size() != 6 && fields.size() != 7) return std::nullopt;
        if (fields.size() == 7 && ":" + std::string(fields[6]) != BBOX_SIMPLIFIED_MARK) return std::nullopt;
        if (!flag(fields[5])) return std::nullopt;
    }
    std::optional<double> v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = parse_number(fields[i]);
        if (!v[i]) return std::nullopt;
    }
    if (with_srid && fields[4] == "4326") return extent_from_wgs84(*v[0], *v[1], *v[2], *v[3]);
    return Extent3857{*v[0], *v[1], *v[2], *v[3]};
}

bool bbox_entry_affected(std::string_view key, std::string_view layer, const std::vector<Extent3857>& extents) {
    const std::optional<Extent3857> read = bbox_key_box(key, layer);
    if (!read || !finite(*read)) return true;
    // The longer side sets the margin of both axes, so neither gets less than its own share. With
    // a 64-unit buffer, a box of 4096 by 1024 m is widened by 0.5 + 64 = 64.5 m each way, though
    // its short side alone would give 16.5.
    const Extent3857 box = ordered(*read);
    // The statement's buffer is BBOX_MVT_BUFFER / 4096 of the box, per axis.
    const double margin =
        KEY_ROUNDING + std::max(box.max_x - box.min_x, box.max_y - box.min_y) * BBOX_MVT_BUFFER / MVT_EXTENT;
    for (const Extent3857& extent : extents) {
        if (!finite(extent) || boxes_meet(box, margin, ordered(extent))) return true;
    }
    return false;
}

std::string glob_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Namespace and layer are escaped so that they match literally, and the colon after the zoom keeps
// zoom 1 from matching the keys of zoom 12.
std::string zoom_invalidation_pattern(std::string_view ns, std::string_view layer, int z) {
    return glob_escaped(ns) + ":" + glob_escaped(layer) + ":" + std::to_string(z) + ":*";
}

std::string bbox_invalidation_pattern(std::string_view ns, std::string_view layer) {
    return glob_escaped(ns) + ":bbox:" + glob_escaped(layer) + ":*";
}

Extent3857 extent_from_wgs84(double min_lon, double min_lat, double max_lon, double max_lat) {
    auto x = [](double lon) { return WEB_MERCATOR_HALF_WORLD * lon / 180.0; };
    auto y = [](double lat) {
        // The clamp comes before the formula because the tangent runs towards infinity at the
        // north pole and its logarithm towards minus infinity at the south pole. Longitude is
        // linear and not clamped: 90 degrees gives about 10018754.17 m.
        if (lat >= MAX_LATITUDE) return WEB_MERCATOR_HALF_WORLD;
        if (lat <= -MAX_LATITUDE) return -WEB_MERCATOR_HALF_WORLD;
        return EARTH_RADIUS * std::log(std::tan(PI / 4.0 + lat * PI / 360.0));
    };
    return ordered({x(min_lon), y(min_lat), x(max_lon), y(max_lat)});
}

}  // namespace kavu::tile_gate::core
