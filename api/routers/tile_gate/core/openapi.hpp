// The answers each route declares in the generated API description: every
// status it really gives, with the media type of its body. Validation
// errors (422) are declared by the framework itself.
#pragma once

#include <span>
#include <string_view>

namespace kavu::tile_gate::core {

enum class AnswerBody {
    None,   // no body (204)
    Tile,   // MVT_MEDIA_TYPE, binary
    Json,   // application/json, an object (the host's envelope or the health record)
    Error,  // application/json, {"detail": text}
};

struct DocumentedAnswer {
    int status;
    std::string_view description;
    AnswerBody body;
};

inline constexpr DocumentedAnswer TILE_ANSWERS_XYZ[] = {
    {200, "The tile", AnswerBody::Tile},
    {204, "Nothing to draw: the layer is not served at this zoom, or the tile is empty", AnswerBody::None},
    {400, "Tile coordinates outside the pyramid", AnswerBody::Error},
    {404, "Layer not found", AnswerBody::Error},
    {408, "Tile generation timeout", AnswerBody::Error},
    {429, "Too many requests from this client", AnswerBody::Error},
    {500, "Database or internal error", AnswerBody::Error},
};

inline constexpr DocumentedAnswer TILE_ANSWERS_BBOX[] = {
    {200, "The tile of the box", AnswerBody::Tile},
    {204, "No feature in the box", AnswerBody::None},
    {400, "Unsupported SRID, coordinates out of range, box too large or not transformable", AnswerBody::Error},
    {404, "Layer not found", AnswerBody::Error},
    {408, "Query timeout", AnswerBody::Error},
    {429, "Too many requests from this client", AnswerBody::Error},
    {500, "Database or internal error", AnswerBody::Error},
};

inline constexpr DocumentedAnswer ZOOM_INFO_ANSWERS[] = {
    {200, "Zoom levels of the layer", AnswerBody::Json},
    {404, "Layer not found", AnswerBody::Error},
};

inline constexpr DocumentedAnswer LAYERS_ANSWERS[] = {
    {200, "The layers and their configurations", AnswerBody::Json},
};

inline constexpr DocumentedAnswer INVALIDATION_ANSWERS[] = {
    {200, "Entries removed, with their count", AnswerBody::Json},
    {400, "Bad area (minx, miny, maxx, maxy, srid)", AnswerBody::Error},
    {401, "Admin token missing or wrong (only when TILE_ADMIN_TOKEN is set)", AnswerBody::Error},
    {404, "Layer not found", AnswerBody::Error},
    {503, "The cache server failed during the invalidation", AnswerBody::Error},
};

inline constexpr DocumentedAnswer TILEJSON_ANSWERS[] = {
    {200, "TileJSON description of the layer", AnswerBody::Json},
    {404, "Layer not found", AnswerBody::Error},
    {408, "Timeout describing the layer", AnswerBody::Error},
    {500, "Database error", AnswerBody::Error},
};

inline constexpr DocumentedAnswer HEALTH_ANSWERS[] = {
    {200, "Service and cache status", AnswerBody::Json},
};

inline constexpr DocumentedAnswer READINESS_ANSWERS[] = {
    {200, "Ready: the database and the cache answer (the health record)", AnswerBody::Json},
    {503, "Not ready: the database or the cache does not answer (the health record)", AnswerBody::Json},
};

inline constexpr DocumentedAnswer CENTROID_ANSWERS[] = {
    {200, "Centroid, extent and suggested tile of the layer", AnswerBody::Json},
    {404, "Layer not found, or no valid geometry (the host's envelope)", AnswerBody::Json},
    {408, "Centroid calculation timeout", AnswerBody::Error},
    {500, "Database error", AnswerBody::Error},
};

}  // namespace kavu::tile_gate::core
