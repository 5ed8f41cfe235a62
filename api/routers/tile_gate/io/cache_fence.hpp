// The generation fence on the wire (core/cache_fence.hpp): bumping layers'
// generations before an invalidation drops keys, reading a layer's
// generation in the round trip of a cache read, and the fenced write.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/coroutine.hpp"
#include "io/redis_budget.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// A generation as read: nullopt when it was not read (or its read failed),
// "" for an absent counter, else the counter's text.
using ReadGeneration = std::optional<std::string>;

// The generation counter of `layer` in the cache's namespace as it is now.
std::string layer_generation_key(const std::string& layer);

// A generation reply as the pipelines give it back: False (not read or
// failed), None (absent) or the counter's bytes.
ReadGeneration read_generation(const py::handle& reply);
py::object generation_reply(const ReadGeneration& generation);

// INCR of each layer's counter, in one pipeline, bounded like an
// invalidation's round trips. Redis failures raise.
bridge::Coro bump_generations(std::vector<std::string> layers);

// The cache read of `key` (without the namespace) and the read of `layer`'s
// generation in one round trip, as budgeted_cache_get reads (its bound, log
// line and budget; `timeout` None: the tile routes' bound): the tuple
// (value or None, generation reply). On the
// host's path (a replaced client, cache or safe_cache_get) the value comes
// from budgeted_cache_get and the generation is not read.
bridge::Coro fenced_cache_read(py::object key, std::string layer, py::object timeout, RedisBudget budget);

// The cache write of a value made after the generation was read: stored with
// `ttl` only while `layer`'s generation is still `generation` and before the
// write's time-out ends, as a step of the request's budget; a failure is
// dropped with "Cache set failed for {key}: {e}". Without a generation
// (not read) nothing is written. On the host's path (a replaced client,
// cache, safe_cache_get or safe_cache_set) it is bounded_cache_set.
bridge::Coro fenced_cache_set(py::object key, py::object value, py::object ttl, double timeout, RedisBudget budget,
                              std::string layer, ReadGeneration generation);

}  // namespace kavu::tile_gate
