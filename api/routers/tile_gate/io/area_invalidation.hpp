// Invalidation of what a change of one layer's data can affect, and nothing
// else (core/tile_cover.hpp): the change feed's consumer and the
// invalidation endpoint's area form call it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bridge/coroutine.hpp"
#include "core/tile_cover.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Bumps the layer's generation, then drops the layer's entries that the
// extents (old and new extents of the changed rows, EPSG:3857) can affect:
// the XYZ tiles that meet them at every zoom the layer is served at (every
// tile of a zoom where they are more than the bound,
// KAVU_INVALIDATION_TILE_LIMIT), the bounding-box entries whose box meets
// them, the layer's centroid and TileJSON entries. Removes with UNLINK in
// pipelined batches; gives the number of keys removed (UNLINK's count: keys
// that were there). Each round trip is bounded; a Redis failure raises, so
// that the caller can try again (nothing is lost by dropping twice).
bridge::Coro invalidate_extents(std::string layer_name, std::vector<core::Extent3857> extents);

// Tiles of one change at one zoom above which the zoom is dropped whole:
// KAVU_INVALIDATION_TILE_LIMIT (a whole number above 0, read once), else
// DEFAULT_COVER_TILE_LIMIT.
std::int64_t cover_tile_limit();

}  // namespace kavu::tile_gate
