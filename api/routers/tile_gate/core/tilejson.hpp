// The TileJSON 3.0.0 document of one layer: what a map client (MapLibre,
// QGIS, GDAL's MVT driver) needs to open the layer without hand-written
// settings: the XYZ URL template, the zoom range, the WGS84 bounds and centre,
// and the layer's fields with the types its tiles carry.
//
// The database tells the extent (ST_EstimatedExtent, as the centroid route
// does) and the column types in one statement. The document is cached without
// its URL, as a template whose "tiles" array is empty: the URL comes from each
// request (scheme, host, root path, mount prefix), and a cache key per host
// would let any client fill the cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"
#include "core/discovery.hpp"
#include "core/mvt_sql.hpp"

namespace kavu::tile_gate::core {

inline constexpr int TILEJSON_MAX_ZOOM = 20;
inline constexpr std::string_view JSON_MEDIA_TYPE = "application/json";

// The centroid route's budgets: the same kind of statement and answer.
inline constexpr double TILEJSON_CACHE_READ_TIMEOUT = CENTROID_CACHE_READ_TIMEOUT;
inline constexpr double TILEJSON_QUERY_TIMEOUT = CENTROID_QUERY_TIMEOUT;
inline constexpr int TILEJSON_CACHE_TTL = CENTROID_CACHE_TTL;
inline constexpr std::string_view TILEJSON_TIMEOUT_DETAIL = "Layer description timeout";  // 408
// 500 on any other failure of the statement: DATABASE_ERROR_DETAIL.

// "{layer_name}:tilejson": it begins with the layer name, so invalidating the
// layer ("{ns}:{layer_name}:*") drops it with the tiles; no tile key
// "{layer}:{z}:{x}:{y}" can take this form.
std::string tilejson_cache_key(std::string_view layer_name);

// A PostgreSQL quoted identifier without its quotes: `"PLOT_NO"` -> PLOT_NO,
// `"a""b"` -> a"b; a text that is not quoted comes back unchanged.
std::string unquote_identifier(std::string_view quoted);

// `"GIS"."PLOT"` -> {"GIS", "PLOT"}; no schema part -> {"", name}.
struct QualifiedName {
    std::string schema;
    std::string name;

    bool operator==(const QualifiedName&) const = default;
};
QualifiedName split_qualified_name(std::string_view quoted);

// The description statement: one row with the layer's estimated extent in
// EPSG:4326 (west, south, east, north) and its centre (lon, lat), all NULL
// when no extent can be estimated, and the table's columns in table order
// (column_names, column_types: pg_type names). Bind parameters, all text:
// schema_name, table_name, geom_name (unquoted, for ST_EstimatedExtent) and
// table (the catalogue's quoted text, for to_regclass).
std::string_view layer_description_sql();

// The field type of a column in the layer's tiles, as ST_AsMVT encodes the
// value: integers and floats are numbers, booleans booleans, everything else
// (numeric, text, dates, ...) goes out as its text.
std::string_view mvt_field_type(std::string_view pg_type_name);

struct Column {
    std::string name;       // unquoted, as in pg_attribute
    std::string type_name;  // pg_type.typname
};

struct LonLatBox {
    double west = 0, south = 0, east = 0, north = 0;
};

struct LayerDescription {
    std::optional<LonLatBox> bounds;  // empty: no extent could be estimated
    double centre_lon = 0, centre_lat = 0;
    std::vector<Column> columns;
};

// The document's minzoom: the first whole zoom the layer is served at
// (a record may hold a fractional min_zoom), within [0, TILEJSON_MAX_ZOOM].
int tilejson_min_zoom(double min_zoom);

// The zoom of the document's centre: the deepest zoom at which the bounds
// still fit in one tile, kept within [min_zoom, TILEJSON_MAX_ZOOM].
int centre_zoom(const LonLatBox& bounds, int min_zoom);

// The document with an empty "tiles" array, members in this order: tilejson,
// tiles, name, scheme ("xyz"), minzoom (tilejson_min_zoom), maxzoom, bounds, center,
// vector_layers (one entry: id, fields, minzoom, maxzoom). Fields are what
// the layer's tiles carry: its properties in catalogue order, names
// unquoted, then FEATURE_ID_PROPERTY, each with mvt_field_type of its column
// (the id column for the last); a column missing from the table is left out. Without an extent, bounds and centre are
// TileJSON's defaults (the whole Web Mercator world, centre 0, 0 at min_zoom).
std::string tilejson_template(const Layer& layer, const LayerDescription& description);

// The template with `tiles_url` as the one entry of "tiles"; nullopt when
// `text` is not a template of this form (e.g. an unreadable cache entry).
std::optional<std::string> tilejson_with_tiles(std::string_view text, std::string_view tiles_url);

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace kavu::tile_gate::core
