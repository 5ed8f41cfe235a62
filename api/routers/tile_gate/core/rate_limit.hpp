// Per-client rate limiting on a Redis counter.
//
// A client address gets a counter that counts its requests within a window
// of RATE_WINDOW_SECONDS from the first request of the window; a request
// whose count exceeds the endpoint's limit is refused with 429.
//
// The increment and the expiry of the window are one atomic server-side
// script: with a separate EXPIRE after INCR, losing that second command (a
// Redis error, a time-out, a restart between the two) would leave a counter
// that never expires, refusing the address for good once it passed the
// limit. The script also gives such a counter, left behind by an older
// deployment, its expiry back.
#pragma once

#include <string>
#include <string_view>

#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

// KEYS[1]: the counter; ARGV[1]: the window in seconds. Returns the count.
inline constexpr std::string_view RATE_LIMIT_SCRIPT =
    "local count = redis.call('INCR', KEYS[1])\n"
    "if count == 1 or redis.call('TTL', KEYS[1]) == -1 then\n"
    "  redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
    "end\n"
    "return count\n";

// True when a request with this count is refused.
constexpr bool over_limit(long long count, long long limit) { return count > limit; }

// A refused map client may retry once the counter's window has passed: the
// XYZ refusal names the window in a Retry-After header (the bounding-box
// refusal carries its detail only).
inline constexpr std::string_view RETRY_AFTER_HEADER = "Retry-After";
inline std::string retry_after_value() { return std::to_string(RATE_WINDOW_SECONDS); }

}  // namespace kavu::tile_gate::core
