// The status line's headers of a tile answer (200, the MVT media type), in
// the one place that both the route's response and the fast lane's raw ASGI
// messages take them from, so that the two cannot differ.
//
// The order is the one the framework's Response gives (its headers first,
// then content-length and content-type), and a compressed body adds
// content-encoding and vary after them, as the host's gzip middleware does
// on an answer it compresses. Names are lower case, as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/content_coding.hpp"

namespace kavu::tile_gate::core {

struct TileAnswer {
    // Served from the cache: its time to live ("cache-control" and
    // "x-cache": "HIT"); empty for a tile made afresh.
    std::optional<std::int64_t> hit_ttl;
    std::size_t body_size = 0;  // the body as sent
    ContentCoding coding = ContentCoding::Identity;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList tile_answer_headers(const TileAnswer& answer);

}  // namespace kavu::tile_gate::core
