// Which cached entries of one layer a change of its data can affect.
//
// A change is known by the extents of the rows it touched (old and new, in
// EPSG:3857 metres). An XYZ tile of the layer can show a changed row only
// when the row meets the tile's envelope; the tile statement then draws it
// clipped to the envelope widened by its buffer (buffer / 4096 of the tile's
// width). A tile is taken as affected when that widened envelope meets the
// extent, both as closed boxes: a row that only touches an edge counts.
//
// Bounding-box entries carry their working box in their key, in 3857 metres
// to the nearest metre (the route reprojects a 4326 box before it forms the
// key), so they are compared in 3857 too, each key's box widened by half a
// metre for that rounding and by its own buffer margin.
//
// Where a change covers more tiles at one zoom than a bound, naming them one
// by one costs more than finding the layer's keys of that zoom by SCAN: that
// zoom is then dropped as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

// Half the width of the Web Mercator world, in metres.
inline constexpr double WEB_MERCATOR_HALF_WORLD = 20037508.342789244;
// The tile statement's extent (ST_AsMVTGeom's and ST_AsMVT's).
inline constexpr int MVT_EXTENT = 4096;
// The deepest zoom served.
inline constexpr int COVER_MAX_ZOOM = 20;

// Tiles of one change at one zoom above which the zoom is dropped whole.
inline constexpr std::int64_t DEFAULT_COVER_TILE_LIMIT = 4096;
inline constexpr std::string_view COVER_TILE_LIMIT_SETTING = "KAVU_INVALIDATION_TILE_LIMIT";

// A box in EPSG:3857 metres; the corners may come in any order.
struct Extent3857 {
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    bool operator==(const Extent3857&) const = default;
};

// An inclusive block of XYZ tiles of one zoom.
struct TileRange {
    std::int64_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;

    std::int64_t count() const { return (x_max - x_min + 1) * (y_max - y_min + 1); }
    bool operator==(const TileRange&) const = default;
};

// What a change means for one zoom of a layer: the blocks of tiles it meets
// (possibly none), or `whole_zoom` when there are more than the bound (or
// an extent is not a number), so that every key of the zoom is dropped.
struct ZoomCover {
    int z = 0;
    bool whole_zoom = false;
    std::vector<TileRange> ranges;

    std::int64_t tile_count() const;
    bool operator==(const ZoomCover&) const = default;
};

// Width of one tile at zoom z, in metres.
double tile_width(int z);

// The tile statement's margin around a tile at zoom z for a layer of
// `min_zoom` (its buffer in metres), or nullopt where the layer is not
// served at z.
std::optional<double> tile_margin(int z, double min_zoom);

// The tiles at zoom z whose envelope, widened by `margin` metres, meets
// `extent`, clamped to the pyramid; nullopt when none does. The envelope is
// worked out as the host's tile arithmetic does it, so a tile is in the range
// exactly when its computed envelope meets the extent.
std::optional<TileRange> tiles_meeting(const Extent3857& extent, int z, double margin);

// For each zoom the layer is served at, from its minimum zoom to
// COVER_MAX_ZOOM, what the extents affect. Blocks of one zoom may overlap
// (two extents near each other); the bound counts their tiles together.
std::vector<ZoomCover> layer_tile_cover(const std::vector<Extent3857>& extents, double min_zoom,
                                        std::int64_t tile_limit = DEFAULT_COVER_TILE_LIMIT);

// ---- Bounding-box entries ----------------------------------------------------

// The key (without the namespace) that bbox_cache_key formed, read back:
// "bbox:{layer}:{min_x}:{min_y}:{max_x}:{max_y}:{max_features}:{True|False}"
// with an optional ":simplified"; also the form of earlier releases, with the
// input box and its SRID, "bbox:{layer}:{minx}:{miny}:{maxx}:{maxy}:{srid}:
// {max_features}:{True|False}" (a 4326 box reprojected here). nullopt when
// `key` is not one of `layer`.
std::optional<Extent3857> bbox_key_box(std::string_view key, std::string_view layer);

// True when a change of `extents` can affect the entry under `key` (without
// the namespace). A key of the layer that cannot be read back is taken as
// affected: dropping it costs one miss, keeping it could keep a stale tile.
bool bbox_entry_affected(std::string_view key, std::string_view layer, const std::vector<Extent3857>& extents);

// ---- Keys and patterns ---------------------------------------------------------

// `text` with the glob characters of SCAN MATCH (* ? [ ] \) escaped.
std::string glob_escaped(std::string_view text);
// "{ns}:{layer}:{z}:*": every XYZ tile of the layer at zoom z.
std::string zoom_invalidation_pattern(std::string_view ns, std::string_view layer, int z);
// "{ns}:bbox:{layer}:*": every bounding-box entry of the layer.
std::string bbox_invalidation_pattern(std::string_view ns, std::string_view layer);

// 4326 to 3857 as PostGIS does it on the sphere of the ellipsoid's major
// axis; latitudes beyond the Web Mercator world (about 85.05 degrees) are
// clamped to its edge.
Extent3857 extent_from_wgs84(double min_lon, double min_lat, double max_lon, double max_lat);

}  // namespace kavu::tile_gate::core
