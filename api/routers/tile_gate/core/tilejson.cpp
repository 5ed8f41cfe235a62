/*
 * Builds a layer's TileJSON text by hand and later puts the request's URL into it.
 * tilejson_template combines the catalogue's layer with the database's description, and
 * tilejson_with_tiles splices the URL into the empty array that the template leaves near its
 * start. The two share TEMPLATE_HEAD and EMPTY_TILES, so the opening members must stay in that
 * exact form. The helpers in between unquote PostgreSQL names, map column types and choose zooms.
 */
#include "core/tilejson.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

namespace {

// The estimated extent carries no SRID, so it is labelled 3857 before being transformed to 4326.
// The centre is taken before the transform, which makes it the middle of the box on the Mercator
// map rather than the mean of its latitudes. The column subquery aggregates without GROUP BY, so
// it gives one row even when no column matches, and the cross join keeps the extent. System
// columns have attnum below 1 and are left out.
constexpr std::string_view LAYER_DESCRIPTION_SQL =
    "SELECT ST_XMin(b.box) AS west, ST_YMin(b.box) AS south, ST_XMax(b.box) AS east, ST_YMax(b.box) AS north,\n"
    "       ST_X(b.centre) AS lon, ST_Y(b.centre) AS lat, c.column_names, c.column_types\n"
    "FROM (SELECT ST_Transform(ST_SetSRID(e.box::geometry, 3857), 4326) AS box,\n"
    "             ST_Transform(ST_SetSRID(ST_Centroid(e.box::geometry), 3857), 4326) AS centre\n"
    "      FROM (SELECT ST_EstimatedExtent(:schema_name, :table_name, :geom_name) AS box) e) b,\n"
    "     (SELECT array_agg(a.attname::text ORDER BY a.attnum) AS column_names,\n"
    "             array_agg(t.typname::text ORDER BY a.attnum) AS column_types\n"
    "      FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid\n"
    "      WHERE a.attrelid = to_regclass(:table) AND a.attnum > 0 AND NOT a.attisdropped) c";

// The start of every template: the "tiles" array is filled per request.
constexpr std::string_view TEMPLATE_HEAD = R"({"tilejson":"3.0.0","tiles":[)";
// Only the closing bracket: TEMPLATE_HEAD ends with the opening one, and the URL goes between
// them.
constexpr std::string_view EMPTY_TILES = "]";

// Web Mercator's latitude limit: the square world of zoom 0.
constexpr double MAX_LATITUDE = 85.0511287798066;

struct FieldType {
    std::string_view pg_type;
    std::string_view mvt_type;
};
constexpr FieldType FIELD_TYPES[] = {
    {"int2", "Number"},   {"int4", "Number"},   {"int8", "Number"},
    {"float4", "Number"}, {"float8", "Number"}, {"bool", "Boolean"},
};

std::string json_number(double x) { return pytext::float_repr(x); }

// Fraction of the world's width between two latitudes in Web Mercator.
double mercator_span(double south, double north) {
    // Mercator's northing as a fraction of the world's height: 0 at the equator, about 0.5 at
    // MAX_LATITUDE, so the whole world spans 1.
    auto y = [](double lat) {
        const double r = lat * std::numbers::pi / 180.0;
        return std::log(std::tan(r) + 1.0 / std::cos(r)) / (2.0 * std::numbers::pi);
    };
    // Clamped first because the projection runs off to infinity at the poles.
    return y(std::clamp(north, -MAX_LATITUDE, MAX_LATITUDE)) - y(std::clamp(south, -MAX_LATITUDE, MAX_LATITUDE));
}

const Column* find_column(const std::vector<Column>& columns, std::string_view name) {
    // The match is exact, case included. The pointer refers into `columns` and lasts only as long
    // as that vector is left unchanged.
    for (const Column& c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

std::string tilejson_cache_key(std::string_view layer_name) { return std::string(layer_name) + ":tilejson"; }

std::string unquote_identifier(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::string(quoted);
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        // Reading i + 1 stays in range because the loop stops before the closing quote.
        if (quoted[i] == '"' && quoted[i + 1] == '"') ++i;  // "" stands for one quote
    }
    return out;
}

QualifiedName split_qualified_name(std::string_view quoted) {
    bool inside = false;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        // A doubled quote inside a name flips the flag twice and leaves it as it was, so
        // `"a"".b"."c"` splits at the second dot only.
        if (quoted[i] == '"') inside = !inside;
        if (quoted[i] == '.' && !inside)
            return {unquote_identifier(quoted.substr(0, i)), unquote_identifier(quoted.substr(i + 1))};
    }
    return {std::string(), unquote_identifier(quoted)};
}

std::string_view layer_description_sql() { return LAYER_DESCRIPTION_SQL; }

std::string_view mvt_field_type(std::string_view pg_type_name) {
    for (const FieldType& t : FIELD_TYPES)
        if (t.pg_type == pg_type_name) return t.mvt_type;
    return "String";
}

int tilejson_min_zoom(double min_zoom) {
    if (!(min_zoom > 0)) return 0;  // NaN too
    // Capped before the cast, since converting a double beyond int's range is undefined. A
    // min_zoom of 10.5 gives 11.
    return static_cast<int>(std::min(std::ceil(min_zoom), double(TILEJSON_MAX_ZOOM)));
}

int centre_zoom(const LonLatBox& b, int min_zoom) {
    // The larger of the two fractions decides, and only the size counts, not how the box lies on
    // the tile grid. A box 100 degrees wide and less tall has a span of about 0.278; -log2 of that
    // is about 1.85, so the zoom is 1, where a tile covers 180 degrees.
    const double span = std::max((b.east - b.west) / 360.0, mercator_span(b.south, b.north));
    int zoom = TILEJSON_MAX_ZOOM;
    // A box without width or height, such as a single point, has no logarithm to take and keeps
    // the deepest zoom.
    if (span > 0) zoom = static_cast<int>(std::clamp(std::floor(-std::log2(span)), -1.0, double(TILEJSON_MAX_ZOOM)));
    // The inner min keeps the lower bound from passing the upper one, which std::clamp requires.
    return std::clamp(zoom, std::min(min_zoom, TILEJSON_MAX_ZOOM), TILEJSON_MAX_ZOOM);
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall into the
        // control character branch below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;  // UTF-8 passes through
        }
    }
    return out + "\"";
}

std::string tilejson_template(const Layer& layer, const LayerDescription& d) {
    LonLatBox box{-180.0, -MAX_LATITUDE, 180.0, MAX_LATITUDE};
    double lon = 0, lat = 0;
    const int min_zoom = tilejson_min_zoom(layer.min_zoom);
    int zoom = min_zoom;
    if (d.bounds) {
        box = {std::clamp(d.bounds->west, -180.0, 180.0), std::clamp(d.bounds->south, -MAX_LATITUDE, MAX_LATITUDE),
               std::clamp(d.bounds->east, -180.0, 180.0), std::clamp(d.bounds->north, -MAX_LATITUDE, MAX_LATITUDE)};
        // Clamped to the box already cut to the world, so the centre cannot lie outside the bounds
        // written with it.
        lon = std::clamp(d.centre_lon, box.west, box.east);
        lat = std::clamp(d.centre_lat, box.south, box.north);
        zoom = centre_zoom(box, min_zoom);
    }
    const std::string name = json_string(layer.name);
    const std::string zooms =
        R"("minzoom":)" + std::to_string(min_zoom) + R"(,"maxzoom":)" + std::to_string(TILEJSON_MAX_ZOOM);

    std::string fields;
    auto add_field = [&](std::string_view field, const std::string& quoted_column) {
        // The lookup uses the column's name and the output uses `field`; they differ for the id
        // column, which is listed under FEATURE_ID_PROPERTY.
        const Column* column = find_column(d.columns, unquote_identifier(quoted_column));
        if (column == nullptr) return;
        if (!fields.empty()) fields += ',';
        fields += json_string(field) + ':' + json_string(mvt_field_type(column->type_name));
    };
    for (const std::string& property : layer.properties) add_field(unquote_identifier(property), property);
    add_field(FEATURE_ID_PROPERTY, layer.id_col);

    std::string doc(TEMPLATE_HEAD);
    doc += EMPTY_TILES;
    doc += R"(,"name":)" + name + R"(,"scheme":"xyz",)" + zooms;
    doc += R"(,"bounds":[)" + json_number(box.west) + ',' + json_number(box.south) + ',' + json_number(box.east) + ',' +
           json_number(box.north) + ']';
    doc += R"(,"center":[)" + json_number(lon) + ',' + json_number(lat) + ',' + std::to_string(zoom) + ']';
    doc += R"(,"vector_layers":[{"id":)" + name + R"(,"fields":{)" + fields + "}," + zooms + "}]}";
    return doc;
}

std::optional<std::string> tilejson_with_tiles(std::string_view text, std::string_view tiles_url) {
    const std::string_view head = TEMPLATE_HEAD;
    // Checks the two ends only and does not parse the JSON between. A document that already has
    // its URL is refused too, because a quote follows the head instead of the bracket.
    if (!text.starts_with(head) || !text.substr(head.size()).starts_with(EMPTY_TILES) || !text.ends_with('}'))
        return std::nullopt;
    std::string doc(head);
    doc += json_string(tiles_url);
    // The remainder begins with the closing bracket, which ends the array after the URL.
    doc += text.substr(head.size());
    return doc;
}

}  // namespace kavu::tile_gate::core
