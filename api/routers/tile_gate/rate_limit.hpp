// The rate-limit scheme of the tile endpoints: one atomic count per request
// on the client's Redis counter; refusal above the limit; a failing Redis
// lets the request through.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Counts one request on `rate_key` (module global redis_client) and raises
// HTTPException(429, detail) above `limit`, with the header
// "Retry-After: 1" when `retry_after`. Any other failure lets the request go
// on; with `log_failure` it is logged as "Rate limit check failed: {e}".
bridge::Coro enforce_rate_limit(std::string rate_key, long limit, std::string detail, bool log_failure = true,
                                bool retry_after = true);

// Prepares the counting script's digest; called once at start-up.
void prepare_rate_limit();

}  // namespace kavu::tile_gate
