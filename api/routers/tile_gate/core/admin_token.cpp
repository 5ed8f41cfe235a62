/*
 * Accepts a header value only when the scheme, at least one blank and the token follow each other,
 * with the scheme loop free to stop early because its name is no secret.
 */
#include "core/admin_token.hpp"

#include <cstddef>

namespace kavu::tile_gate::core {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares every byte of `expected` whatever `given` holds: the time taken
// tells nothing about a matching prefix.
bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    // Bits are only ever added to `difference`, so unequal lengths can no longer turn into a
    // match.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Past the end of `given` a 0 is compared, which keeps the read in bounds and the number
        // of rounds unchanged.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

}  // namespace

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "bearer";
    // An empty token matches nothing, and the length test guarantees a character after the scheme.
    if (token.empty() || authorization.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (lower(authorization[i]) != scheme[i]) return false;
    }
    std::size_t start = scheme.size();
    if (authorization[start] != ' ') return false;
    while (start < authorization.size() && authorization[start] == ' ') ++start;
    return equal_in_constant_time(authorization.substr(start), token);
}

}  // namespace kavu::tile_gate::core
