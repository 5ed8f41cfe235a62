// The optional administrator token of the cache invalidation endpoint.
//
// With the setting TILE_ADMIN_TOKEN (environment, after the .env file) set
// to a non-empty text, POST /gis/cache/invalidate/{layer_name} answers only
// requests that carry "Authorization: Bearer <that text>"; every other one
// gets 401 with "WWW-Authenticate: Bearer". Unset (or empty), the endpoint is
// open to every client, and the start-up log says so once.
#pragma once

#include <string_view>

namespace kavu::tile_gate::core {

inline constexpr std::string_view ADMIN_TOKEN_SETTING = "TILE_ADMIN_TOKEN";
inline constexpr std::string_view ADMIN_TOKEN_MISSING_DETAIL = "Missing or invalid admin token";  // 401
inline constexpr std::string_view ADMIN_TOKEN_CHALLENGE = "Bearer";  // WWW-Authenticate of the 401
inline constexpr std::string_view ADMIN_TOKEN_UNSET_WARNING =
    "TILE_ADMIN_TOKEN is not set: POST /gis/cache/invalidate/{layer_name} is open to every client";

// True when `authorization` (the header's value, empty when absent) is the
// scheme "Bearer" (any letter case), one or more blanks and exactly `token`.
// The token is compared in time that depends on the lengths only, never on
// where the first differing character is.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

}  // namespace kavu::tile_gate::core
