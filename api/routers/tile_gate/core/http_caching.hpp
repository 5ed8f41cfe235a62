// Conditional requests and client caching of the cacheable answers (tiles of
// every route, TileJSON): each 200 names its body with a strong entity tag,
// a request whose If-None-Match names it again is answered 304 without a
// body, and every such answer -- 200, 304 and the empty 204 alike -- tells
// shared and private caches how long they may keep it, by the TTL the tile
// cache gives the same answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

inline constexpr std::string_view ETAG_HEADER = "ETag";
inline constexpr std::string_view CACHE_CONTROL_HEADER = "Cache-Control";
inline constexpr std::string_view IF_NONE_MATCH_HEADER = "if-none-match";  // as ASGI spells it
inline constexpr int NOT_MODIFIED = 304;

// The strong tag of a body whose digest is `digest` (raw bytes): the digest
// in lower-case hex, quoted.
std::string entity_tag(std::string_view digest);

// True when an If-None-Match value names `etag` (a strong tag as
// entity_tag makes it): "*", or a comma-separated list of tags, each maybe
// weak ("W/..."), compared by the weak comparison that If-None-Match uses.
bool none_match_names(std::string_view if_none_match, std::string_view etag);

// The TTL of an empty XYZ answer (a layer below its minimum zoom, an empty
// tile) at zoom `z`: the zoom band's, as a tile there would have.
int empty_tile_ttl(std::int64_t z);

}  // namespace kavu::tile_gate::core
