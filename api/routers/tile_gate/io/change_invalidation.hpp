// The cache work of one batch of the change feed for one layer: the one
// place where the consumer meets the cache.
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"
#include "core/change_consumer.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Drops the cached entries of `work.layer` that its changes can affect and
// gives how many were there; raises when Redis fails, so that the batch
// stays queued. A layer that is no longer in LAYER_CONFIG has nothing
// cached to drop.
bridge::Coro invalidate_layer_changes(core::LayerWork work);

}  // namespace kavu::tile_gate
