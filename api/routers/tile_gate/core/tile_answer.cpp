/*
 * Turns the facts of a tile answer into its ordered header list, and derives the entity tag of a
 * compressed body from that of the identity body. The caller puts the derived tag into the answer;
 * the header function sends it as given.
 */
#include "core/tile_answer.hpp"

#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

HeaderList tile_answer_headers(const TileAnswer& answer) {
    HeaderList headers;
    // Seven is the most one answer can have: a compressed 200 from the cache with a tag.
    headers.reserve(7);
    headers.emplace_back("cache-control", cache_control_value(answer.ttl));
    if (answer.from_cache) headers.emplace_back("x-cache", "HIT");
    if (!answer.etag.empty()) headers.emplace_back("etag", answer.etag);
    if (!answer.not_modified) {
        headers.emplace_back("content-length", std::to_string(answer.body_size));
        headers.emplace_back("content-type", std::string(MVT_MEDIA_TYPE));
        if (answer.coding != ContentCoding::Identity)
            headers.emplace_back("content-encoding", std::string(coding_name(answer.coding)));
    }
    if (answer.coding != ContentCoding::Identity) headers.emplace_back("vary", "Accept-Encoding");
    return headers;
}

std::string coded_entity_tag(std::string_view identity_tag, ContentCoding coding) {
    // A tag without a closing quote, or an empty one, comes back unchanged; otherwise "abc"
    // becomes "abc-br" with the suffix inside the quotes.
    if (coding == ContentCoding::Identity || identity_tag.size() < 2 || identity_tag.back() != '"')
        return std::string(identity_tag);
    const std::string_view suffix = coding == ContentCoding::Brotli ? "-br" : "-gzip";
    std::string tag(identity_tag.substr(0, identity_tag.size() - 1));
    tag += suffix;
    tag += '"';
    return tag;
}

}  // namespace kavu::tile_gate::core
