/*
 * Makes strong entity tags from body digests, tests If-None-Match values against them, and picks
 * the TTL of empty tiles. The tag comparison is of exact text, quotes included, so it relies on
 * the one spelling that entity_tag produces.
 */
#include "core/http_caching.hpp"

#include <limits>

#include "core/zoom_policy.hpp"

namespace kavu::tile_gate::core {

std::string entity_tag(std::string_view digest) {
    constexpr char hex[] = "0123456789abcdef";
    std::string tag;
    tag.reserve(digest.size() * 2 + 2);
    tag.push_back('"');
    for (char c : digest) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed, and the
        // shift would index outside the table.
        const auto byte = static_cast<unsigned char>(c);
        tag.push_back(hex[byte >> 4]);
        tag.push_back(hex[byte & 0x0f]);
    }
    tag.push_back('"');
    return tag;
}

bool none_match_names(std::string_view if_none_match, std::string_view etag) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    while (i < if_none_match.size()) {
        while (i < if_none_match.size() && (blank(if_none_match[i]) || if_none_match[i] == ',')) ++i;
        if (i >= if_none_match.size()) break;
        if (if_none_match[i] == '*') return true;
        // Dropping "W/" makes the comparison weak: W/"ab" matches "ab". The prefix may end the
        // value, so the next line tests the end again.
        if (if_none_match.compare(i, 2, "W/") == 0) i += 2;
        if (i >= if_none_match.size() || if_none_match[i] != '"') {
            // Not a tag: skip to the next comma.
            while (i < if_none_match.size() && if_none_match[i] != ',') ++i;
            continue;
        }
        const std::size_t close = if_none_match.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        if (if_none_match.substr(i, close + 1 - i) == etag) return true;
        i = close + 1;
    }
    return false;
}

int empty_tile_ttl(std::int64_t z) {
    // The band of a layer served at every zoom: each zoom has one.
    return zoom_config(z, std::numeric_limits<double>::lowest())->cache_ttl;
}

}  // namespace kavu::tile_gate::core
