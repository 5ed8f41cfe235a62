// The rate-limit scheme of the tile endpoints: one atomic count per request
// on the client's Redis counter; refusal above the limit; a failing or
// stalled Redis lets the request through.
//
// Each count is a step of the request's Redis budget (redis_budget.hpp):
// skipped, and so let through, when the budget says so; its outcome feeds it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bridge/coroutine.hpp"
#include "io/redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Counts one request on `rate_key` (module global redis_client) and raises
// HTTPException(429, detail) above `limit`, with the header
// "Retry-After: 1" when `retry_after`. The count may take at most `timeout`
// seconds (the route's cache read bound); a time-out, like any other
// failure, lets the request go on; with `log_failure` it is logged as
// "Rate limit check failed: {e}".
bridge::Coro enforce_rate_limit(std::string rate_key, long limit, std::string detail, double timeout,
                                RedisBudget budget, bool log_failure = true, bool retry_after = true);

// The count and the route's cache read in one round trip (a pipeline of
// the counting script and the GET), for a request that passed every check
// that could refuse it, with the bounds, failures and log lines of the two
// steps one after the other: a failing reply is logged as its step logs it
// ("Rate limit check failed: {e}", "Cache get failed for {cache_key}: {e}");
// a round trip that failed or outlived `timeout` is the count's failure,
// which (but for an error reply, after which the read is made alone) spends
// the request's budget: the read is a miss. Gives the tuple (count or None,
// cached value or None, generation). Without `log_count_failure` the count's
// failure is silent, as the bounding-box route's count is. With a
// `generation_key` (cache_fence.hpp) the layer's generation is read in the
// same round trip, a third command of the pipeline: the tuple's third item
// is its reply (None: absent), False when it was not read or the trip failed.
bridge::Coro count_and_read(std::string rate_key, std::string cache_key, double timeout, RedisBudget budget,
                            bool log_count_failure = true, std::string generation_key = {});

// The refusal of enforce_rate_limit for a count that count_and_read gave
// (None: the count failed, the request goes on).
void refuse_over_limit(const py::object& count, long limit, const std::string& detail, bool retry_after = true);

// Prepares the counting script's digest and remembers the module's own
// Redis objects (own_redis.hpp); called once at start-up, after they are made.
void prepare_rate_limit();

}  // namespace kavu::tile_gate
