#include "core/tile_answer.hpp"

#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

HeaderList tile_answer_headers(const TileAnswer& answer) {
    HeaderList headers;
    headers.reserve(6);
    if (answer.hit_ttl) {
        headers.emplace_back("cache-control", cache_control_value(*answer.hit_ttl));
        headers.emplace_back("x-cache", "HIT");
    }
    headers.emplace_back("content-length", std::to_string(answer.body_size));
    headers.emplace_back("content-type", std::string(MVT_MEDIA_TYPE));
    if (answer.coding != ContentCoding::Identity) {
        headers.emplace_back("content-encoding", std::string(coding_name(answer.coding)));
        headers.emplace_back("vary", "Accept-Encoding");
    }
    return headers;
}

}  // namespace kavu::tile_gate::core
