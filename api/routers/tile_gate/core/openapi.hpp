// The generated API description of each route: every status it really
// gives, with the media type of its body, an example of that body and the
// headers that matter to a client; and each parameter's description,
// example and bounds. Validation errors (422) are declared by the framework
// itself. Examples are JSON texts, taken from real answers of the sample
// cadastre.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavu::tile_gate::core {

// Holds the tile service's API description as compile-time tables, without any logic of its own.
// One kind of table lists a route's answers, where each row ties a status to a body kind, an
// example and a set of headers; the header sets stand for the shared header constants. The other
// kind lists a route's parameters with type, example, default and bounds, and LayerChoice marks
// those that take layer names. Texts are views of string literals, so they stay valid for the
// whole run. The tables state the routes' behaviour but do not enforce it, so a change in a route
// needs the same change here.
enum class AnswerBody {
    None,   // no body (204, 304)
    Tile,   // MVT_MEDIA_TYPE, binary
    Json,   // application/json, an object (the host's envelope or the health record)
    Error,  // application/json, {"detail": text}
};

// The headers an answer documents.
enum class AnswerHeaders {
    // The default of DocumentedAnswer::headers, so the error rows can leave the field out; the XYZ
    // 429 is the one error row that sets it.
    None,
    CacheControl,  // Cache-Control (an empty 204)
    Cacheable,     // Cache-Control, ETag
    CacheableHit,  // Cache-Control, ETag, X-Cache (on a tile from the cache)
    RetryAfter,    // Retry-After
};

// One row of an answer table. The rows are filled by position, so a new field belongs at the end
// with a default, or every table shifts.
struct DocumentedAnswer {
    int status;
    std::string_view description;
    // Decides how the example is read: Error rows carry a detail object, Json rows a whole record,
    // and Tile and None rows leave the example empty.
    AnswerBody body;
    std::string_view example = {};  // JSON; empty: none (a binary or empty body)
    AnswerHeaders headers = AnswerHeaders::None;
};

// The documented headers, each with its description and an example value.
struct DocumentedHeader {
    // These are views, not copies: a header built at run time would have to outlive its record.
    std::string_view name;
    std::string_view description;
    // The bare header value, not JSON, unlike the examples of answers and parameters.
    std::string_view example;
    // True when the value is a whole number; the example stays text even then, as in the "1" of
    // Retry-After.
    bool integer = false;
};

// The example's 1800 seconds are half an hour.
inline constexpr DocumentedHeader CACHE_CONTROL_DOC = {
    "Cache-Control", "How long a client or shared cache may keep the answer: the tile cache's TTL of it",
    "public, max-age=1800"};
// The escaped quotes belong to the value: an entity tag is quoted on the wire, and a client sends
// it back with them in If-None-Match.
inline constexpr DocumentedHeader ETAG_DOC = {
    "ETag", "Strong tag of the body; send it back in If-None-Match to get 304 while it holds",
    "\"8f3a1c0d2b9e4f6a7c5d1e0b3a2f4c6d\""};
inline constexpr DocumentedHeader X_CACHE_DOC = {"X-Cache", "HIT: the body came from the tile cache", "HIT"};
// The trailing true sets integer, which the other header constants leave false.
inline constexpr DocumentedHeader RETRY_AFTER_DOC = {
    "Retry-After", "Seconds until the client's one-second window has passed", "1", true};

// Shared by the XYZ, bounding-box and TileJSON tables. In each, the 304 row names the same header
// set as the 200 row, which is what the text promises; change the two together.
inline constexpr std::string_view NOT_MODIFIED_DESCRIPTION =
    "Not modified: If-None-Match names the current ETag (no body, the 200's caching headers)";

// An empty {} holds the place of the example where a row has none but still names its headers. The
// 400 example follows the pyramid rule: zoom 16 has 2^16 = 65536 columns, so the last valid x is
// 65535 and 70000 lies outside.
inline constexpr DocumentedAnswer TILE_ANSWERS_XYZ[] = {
    {200,
     "The tile (of every listed layer, in list order, for the composite form)",
     AnswerBody::Tile,
     {},
     AnswerHeaders::CacheableHit},
    {204,
     "Nothing to draw: the layer is not served at this zoom, or the tile is empty",
     AnswerBody::None,
     {},
     AnswerHeaders::CacheControl},
    {304, NOT_MODIFIED_DESCRIPTION, AnswerBody::None, {}, AnswerHeaders::CacheableHit},
    {400, "Tile coordinates outside the pyramid, or a layer listed twice in the composite form", AnswerBody::Error,
     R"({"detail": "Invalid tile coordinates: z=16, x=70000, y=31131"})"},
    {404, "Layer not found", AnswerBody::Error, R"({"detail": "Layer 'roads' not found"})"},
    {408, "Tile generation timeout", AnswerBody::Error, R"({"detail": "Tile generation timeout at zoom 16"})"},
    {429, "Too many requests from this client (40 a second)", AnswerBody::Error,
     R"({"detail": "Too many map requests. Please slow down panning."})", AnswerHeaders::RetryAfter},
    {500, "Database or internal error", AnswerBody::Error, R"({"detail": "Database error"})"},
};

// Differs from the XYZ table in its causes: the 400 is about the box and its SRID, and the 429 row
// documents no Retry-After, since this refusal carries its detail only.
inline constexpr DocumentedAnswer TILE_ANSWERS_BBOX[] = {
    {200, "The tile of the box", AnswerBody::Tile, {}, AnswerHeaders::CacheableHit},
    {204, "No feature in the box", AnswerBody::None, {}, AnswerHeaders::CacheControl},
    {304, NOT_MODIFIED_DESCRIPTION, AnswerBody::None, {}, AnswerHeaders::CacheableHit},
    {400, "Unsupported SRID, coordinates out of range, box too large or not transformable", AnswerBody::Error,
     R"({"detail": "Bounding box too large. Maximum area: 1.0 square degrees"})"},
    {404, "Layer not found", AnswerBody::Error, R"({"detail": "Layer 'roads' not found"})"},
    {408, "Query timeout", AnswerBody::Error, R"({"detail": "Query timeout"})"},
    {429, "Too many requests from this client (20 a second)", AnswerBody::Error,
     R"({"detail": "Too many bbox requests."})"},
    {500, "Database or internal error", AnswerBody::Error, R"({"detail": "Database error"})"},
};

// The example is one JSON text cut into adjacent raw literals that the compiler joins, so
// separators must sit inside the pieces. It shows both sides of the minimum zoom of 8: level 7 has
// only "available": false, while level 8 also carries its tolerance, feature limit and
// simplification.
inline constexpr DocumentedAnswer ZOOM_INFO_ANSWERS[] = {
    {200, "Zoom levels of the layer", AnswerBody::Json,
     R"({"status": "success", "message": "OK", "data": {"layer": "plots", "min_zoom": 8, "zoom_levels": {)"
     R"("7": {"available": false}, "8": {"available": true, "tolerance": 250, "feature_limit": 5000, )"
     R"("simplification": "moderate"}}, "recommendations": {"detailed_view": "Use 'plots' for zoom 8+"}}})"},
    {404, "Layer not found", AnswerBody::Error, R"({"detail": "Layer 'roads' not found"})"},
};

// Backslashes in a raw literal reach the JSON unchanged, so "\"ID\"" there reads as a property
// name that includes its double quotes, as a quoted SQL identifier does. The braces in the
// endpoint paths are URL placeholders and part of the text.
inline constexpr DocumentedAnswer LAYERS_ANSWERS[] = {
    {200, "The layers and their configurations", AnswerBody::Json,
     R"({"status": "success", "message": "OK", "data": {"layers": {"plots": {"name": "plots", "min_zoom": 8, )"
     R"("properties": ["\"ID\"", "\"PLOT_NO\""], "table": "\"GIS\".\"PLOT\"", "endpoints": {)"
     R"("xyz": "/gis/plots/{z}/{x}/{y}.pbf", "bbox": "/gis/plots/bbox/", "info": "/gis/plots/", )"
     R"("zoom_info": "/gis/plots/zoom-info/"}}}}})"},
};

// The count of 12 stands both in the message and in deleted_count, so an edit must change both.
// The 404 example differs from that of the other tables: it also lists the valid layers.
inline constexpr DocumentedAnswer INVALIDATION_ANSWERS[] = {
    {200, "Entries removed, with their count", AnswerBody::Json,
     R"({"status": "success", "message": "Cache for layer 'plots' invalidated successfully. 12 keys deleted.", )"
     R"("data": {"layer": "plots", "deleted_count": 12}})"},
    {400, "Bad area (minx, miny, maxx, maxy, srid)", AnswerBody::Error,
     R"({"detail": "Area coordinates must be finite numbers"})"},
    {401, "Admin token missing or wrong (only when TILE_ADMIN_TOKEN is set)", AnswerBody::Error,
     R"({"detail": "Missing or invalid admin token"})"},
    {404, "Layer not found", AnswerBody::Error,
     R"({"detail": "Layer 'roads' not found. Valid layers: ['plots', 'beacons', 'cadzones', 'districts', 'lgas']"})"},
    {503, "The cache server failed during the invalidation", AnswerBody::Error,
     R"({"detail": "Cache invalidation failed: the cache server is unavailable"})"},
};

// The 200 and 304 rows use Cacheable, without X-Cache. In the example the bounds run west, south,
// east, north, and the centre is longitude, latitude, zoom: 7.405 is halfway between 7.4 and 7.41,
// and 15 is the zoom.
inline constexpr DocumentedAnswer TILEJSON_ANSWERS[] = {
    {200, "TileJSON description of the layer", AnswerBody::Json,
     R"({"tilejson": "3.0.0", "tiles": ["http://127.0.0.1:8000/gis/plots/{z}/{x}/{y}.pbf"], "name": "plots", )"
     R"("scheme": "xyz", "minzoom": 8, "maxzoom": 20, "bounds": [7.4, 8.95, 7.41, 8.953], )"
     R"("center": [7.405, 8.951, 15], "vector_layers": [{"id": "plots", "fields": {"ID": "Number", )"
     R"("PLOT_NO": "String"}, "minzoom": 8, "maxzoom": 20}]})",
     AnswerHeaders::Cacheable},
    {304, NOT_MODIFIED_DESCRIPTION, AnswerBody::None, {}, AnswerHeaders::Cacheable},
    {404, "Layer not found", AnswerBody::Error, R"({"detail": "Layer 'roads' not found"})"},
    {408, "Timeout describing the layer", AnswerBody::Error, R"({"detail": "Layer description timeout"})"},
    {500, "Database error", AnswerBody::Error, R"({"detail": "Database error"})"},
};

// Kept apart because the health answer and the readiness 200 show the same record.
inline constexpr std::string_view HEALTH_EXAMPLE =
    R"({"status": "healthy", "cache_status": "healthy", "available_layers": ["plots", "beacons", "cadzones", )"
    R"("districts", "lgas"], "zoom_support": "1-20 with layer-specific minimums", "database_status": "healthy"})";

// Only a 200 is documented: the state is told by the record's fields, whereas readiness also tells
// it by the status code.
inline constexpr DocumentedAnswer HEALTH_ANSWERS[] = {
    {200, "Service and cache status", AnswerBody::Json, HEALTH_EXAMPLE},
};

// The 503 body is Json, not Error, because it is the same health record and has no detail field.
// Its example shows that one failing part is enough: the cache is unhealthy, the database healthy,
// and the whole status unhealthy.
inline constexpr DocumentedAnswer READINESS_ANSWERS[] = {
    {200, "Ready: the database and the cache answer (the health record)", AnswerBody::Json, HEALTH_EXAMPLE},
    {503, "Not ready: the database or the cache does not answer (the health record)", AnswerBody::Json,
     R"({"status": "unhealthy", "cache_status": "unhealthy", "available_layers": ["plots", "beacons", )"
     R"("cadzones", "districts", "lgas"], "zoom_support": "1-20 with layer-specific minimums", )"
     R"("database_status": "healthy"})"},
};

// The suggested tile follows from the centroid: at zoom 16, (7.404910 + 180) / 360 * 65536 is
// about 34116.02, so x is 34116. The tile_url repeats the same z, x and y. With Cache-Control
// alone and no ETag, there is no 304 row.
inline constexpr DocumentedAnswer CENTROID_ANSWERS[] = {
    {200, "Centroid, extent and suggested tile of the layer", AnswerBody::Json,
     R"({"status": "success", "message": "OK", "data": {"layer": "plots", "centroid_wgs84": {)"
     R"("latitude": 8.951356, "longitude": 7.404910}, "suggested_tile": {"z": 16, "x": 34116, "y": 31131}, )"
     R"("tile_url": "/gis/plots/16/34116/31131.pbf"}})",
     AnswerHeaders::CacheControl},
    {404, "Layer not found, or no valid geometry (the host's envelope)", AnswerBody::Json,
     R"({"detail": "Layer 'roads' not found"})"},
    {408, "Centroid calculation timeout", AnswerBody::Error, R"({"detail": "Centroid calculation timeout"})"},
    {500, "Database error", AnswerBody::Error, R"({"detail": "Database error"})"},
};

// ---- parameters ---------------------------------------------------------------

// Which names a layer parameter takes; the names are those of the catalogue
// when the description is generated.
enum class LayerChoice {
    None,             // not a layer parameter
    Catalogue,        // one layer
    // For example plots,beacons, which asks for both layers in one tile.
    CatalogueOrList,  // one layer, or several joined by commas (the composite tile)
    CatalogueOrAll,   // one layer, or "all"
};

// The extra word CatalogueOrAll accepts; a catalogue layer of the same name could not be told
// apart from it.
inline constexpr std::string_view ALL_LAYERS_NAME = "all";

// Path rows in these tables have no default and so are required; query rows may go either way.
enum class ParameterIn { Path, Query };
enum class ParameterType { String, Integer, Number, Boolean };

// Rows are written by position or with designated initializers, and both depend on the order of
// these fields.
struct ParameterDoc {
    std::string_view name;
    ParameterIn in;
    ParameterType type;
    std::string_view description;
    // A string therefore needs quotes of its own, as in "plots", while a number such as 16 stands
    // bare.
    std::string_view example;        // JSON of one value
    // Empty and "null" are different: the bounding-box corners are empty and must be given, while
    // the invalidation corners are "null" and may be left out.
    std::string_view default_value;  // JSON; empty: required
    // Inclusive bounds, absent when none are documented; z, x and y are the rows that set them.
    std::optional<std::int64_t> minimum = std::nullopt, maximum = std::nullopt;
    LayerChoice layers = LayerChoice::None;
};

inline constexpr std::string_view LAYER_DESCRIPTION = "A layer of the catalogue";

// Leaves default_value out, which makes it empty and the parameter required.
inline constexpr ParameterDoc LAYER_PARAMETER = {.name = "layer_name",
                                                 .in = ParameterIn::Path,
                                                 .type = ParameterType::String,
                                                 .description = LAYER_DESCRIPTION,
                                                 .example = R"("plots")",
                                                 .layers = LayerChoice::Catalogue};

// A one-row array, so that a route with only a layer parameter is described in the same form as
// the others.
inline constexpr ParameterDoc LAYER_PARAMETERS[] = {LAYER_PARAMETER};

// The pyramid's bounds as the route checks them (400 outside): x and y
// below 2^z, at most 2^20 - 1.
inline constexpr std::int64_t MAX_TILE_INDEX = (std::int64_t{1} << 20) - 1;

// The bounds of x and y are fixed numbers and cannot depend on z, so they are those of zoom 20. At
// zoom 16 an x of 70000 is within the documented maximum of 1048575 and still gets the route's
// 400.
inline constexpr ParameterDoc TILE_XYZ_PARAMETERS[] = {
    {.name = "layer_name",
     .in = ParameterIn::Path,
     .type = ParameterType::String,
     .description = "A layer of the catalogue, or several joined by commas (e.g. plots,beacons): one composite tile "
                    "with each listed layer's tile in list order, counted once against the rate limit",
     .example = R"("plots")",
     .layers = LayerChoice::CatalogueOrList},
    {"z", ParameterIn::Path, ParameterType::Integer, "Zoom level", "16", {}, 1, 20},
    {"x", ParameterIn::Path, ParameterType::Integer, "Tile column, 0 (west) to 2^z-1", "34116", {}, 0, MAX_TILE_INDEX},
    {"y", ParameterIn::Path, ParameterType::Integer, "Tile row, 0 (north) to 2^z-1", "31131", {}, 0, MAX_TILE_INDEX},
};

// The query's descriptions are the route's own (its Query(...) texts).
inline constexpr ParameterDoc TILE_BBOX_PARAMETERS[] = {
    LAYER_PARAMETER,
    {"minx", ParameterIn::Query, ParameterType::Number, "Bounding box minimum X", "7.4", {}},
    {"miny", ParameterIn::Query, ParameterType::Number, "Bounding box minimum Y", "8.95", {}},
    {"maxx", ParameterIn::Query, ParameterType::Number, "Bounding box maximum X", "7.41", {}},
    {"maxy", ParameterIn::Query, ParameterType::Number, "Bounding box maximum Y", "8.953", {}},
    {"srid", ParameterIn::Query, ParameterType::Integer, "SRID of input bbox", "4326", "4326"},
    {"max_features", ParameterIn::Query, ParameterType::Integer, "Maximum features to return", "5000", "5000"},
    {"simplify", ParameterIn::Query, ParameterType::Boolean, "Apply geometry simplification", "true", "true"},
};

// The schema cannot say that the corners go together: each is optional by itself, and the rule of
// all four or none is told only by the description of minx.
inline constexpr ParameterDoc INVALIDATION_PARAMETERS[] = {
    {.name = "layer_name",
     .in = ParameterIn::Path,
     .type = ParameterType::String,
     .description = "A layer of the catalogue, or all for every layer's entries",
     .example = R"("plots")",
     .layers = LayerChoice::CatalogueOrAll},
    // The area form: all four corners, or none (the whole layer).
    {"minx", ParameterIn::Query, ParameterType::Number, "Area to invalidate: minimum X (with miny, maxx, maxy)", "7.4",
     "null"},
    {"miny", ParameterIn::Query, ParameterType::Number, "Area to invalidate: minimum Y", "8.95", "null"},
    {"maxx", ParameterIn::Query, ParameterType::Number, "Area to invalidate: maximum X", "7.41", "null"},
    {"maxy", ParameterIn::Query, ParameterType::Number, "Area to invalidate: maximum Y", "8.953", "null"},
    {"srid", ParameterIn::Query, ParameterType::Integer, "SRID of the area (4326 or 3857)", "4326", "4326"},
};

}  // namespace kavu::tile_gate::core
