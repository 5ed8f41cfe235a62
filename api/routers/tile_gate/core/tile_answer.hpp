// The status line's headers of a tile answer (200 with the MVT media type,
// or the 304 of it), in the one place that both the route's response and the
// fast lane's raw ASGI messages take them from, so that the two cannot differ.
//
// The order is the one the framework's Response gives: its own headers first
// (cache-control by the TTL, x-cache on a hit, the entity tag), then
// content-length and content-type (a 304 has neither); a compressed body
// adds content-encoding and vary after them, as the host's gzip middleware
// does on an answer it compresses (a 304 of it keeps the vary). Names are
// lower case, as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/content_coding.hpp"

namespace kavu::tile_gate::core {

struct TileAnswer {
    std::int64_t ttl = 0;       // "cache-control": how long a client may keep it
    bool from_cache = false;    // "x-cache": "HIT"
    std::string etag;           // the representation's strong tag (coded_entity_tag)
    bool not_modified = false;  // the 304 of it: no body, no content headers
    std::size_t body_size = 0;  // the body as sent
    ContentCoding coding = ContentCoding::Identity;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList tile_answer_headers(const TileAnswer& answer);

// The strong tag of a representation of a tile whose identity body has the
// tag `identity_tag`: the same tag for the identity body, "-gzip" or "-br"
// inside the quotes for a compressed one (the host's gzip middleware tags its
// own gzip bodies so), since a strong tag names one sequence of bytes.
std::string coded_entity_tag(std::string_view identity_tag, ContentCoding coding);

}  // namespace kavu::tile_gate::core
