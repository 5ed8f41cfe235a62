// Cache invalidation of the tile service: the match pattern and the log and
// answer texts of each kind of invalidation.
//
// Three kinds: every tile of one layer, everything under the cache namespace,
// or a caller's glob pattern (given without the namespace).  The same scan and
// delete procedure serves all three; only the pattern and the texts differ.
// Counts reach these functions as the caller's str() of the number, so the
// texts read exactly as the Python side formats them.
#pragma once

#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

enum class InvalidationScope { Layer, All, Pattern };

struct Invalidation {
    InvalidationScope scope = InvalidationScope::All;
    std::string subject;  // the layer name, the caller's pattern, or empty for All
};

// COUNT hint of each SCAN page. A page's keys are removed with one UNLINK,
// sent in the same pipeline as the SCAN of the next page: one round trip per
// page instead of one per key. Pages of 1000 (not 100) keep the round trips
// few enough that 50 000 entries go in well under a second; Redis still
// spends only microseconds on each page.
inline constexpr int INVALIDATION_SCAN_COUNT = 1000;

// Seconds each of those round trips may take; a Redis that does not answer
// in time fails the invalidation like one that is down.
inline constexpr double INVALIDATION_ROUND_TRIP_TIMEOUT = 2.0;

// 503 of the invalidation endpoint when Redis failed during the scan or a
// removal (the background tasks count 0 instead).
inline constexpr std::string_view INVALIDATION_UNAVAILABLE_DETAIL =
    "Cache invalidation failed: the cache server is unavailable";

// The SCAN MATCH glob, namespace included:
//   Layer "{ns}:{layer_name}:*"   All "{ns}:*"   Pattern "{ns}:{pattern}"
std::string invalidation_match_pattern(std::string_view ns, const Invalidation& what);

// Info line after the scan ended, e.g.
//   "Background task: Invalidated 3 cache entries for layer 'plots'"
//   "Background task: Invalidated ALL cache entries: 3 keys deleted"
//   "Background task: Invalidated 3 cache entries matching pattern 'plots:18:*'"
std::string invalidation_done_message(const Invalidation& what, std::string_view deleted_count);

// Error line when the scan or a delete failed, `error` being str() of the
// exception, e.g. "Background task failed to invalidate all cache: {error}".
std::string invalidation_failed_message(const Invalidation& what, std::string_view error);

// Debug line of a scheduler, e.g.
//   "Scheduled background cache invalidation for layer 'plots'"
//   "Scheduled background cache invalidation for ALL layers"
std::string invalidation_scheduled_message(const Invalidation& what);

// Messages of the invalidation endpoint's answer.
//   "All cache invalidated successfully. {deleted_count} keys deleted."
//   "Cache for layer '{layer_name}' invalidated successfully. {deleted_count} keys deleted."
std::string all_invalidated_message(std::string_view deleted_count);
std::string layer_invalidated_message(std::string_view layer_name, std::string_view deleted_count);

// Docstrings, as they stand in source (an indented block between a leading
// newline and the indentation of the closing quotes); see python_docstring().
inline constexpr std::string_view INVALIDATE_LAYER_TASK_DOC = "Internal task for cache invalidation.";
inline constexpr std::string_view INVALIDATE_ALL_TASK_DOC = "Internal task for invalidating all cache.";
inline constexpr std::string_view INVALIDATE_PATTERN_TASK_DOC = "Internal task for pattern-based cache invalidation.";

inline constexpr std::string_view INVALIDATE_LAYER_CACHE_DOC =
    "\n"
    "    Invalidate all cached tiles for a specific layer (runs as background task).\n"
    "\n"
    "    Args:\n"
    "        layer_name: Name of the layer to invalidate (e.g., 'plots', 'beacons')\n"
    "\n"
    "    This runs asynchronously without blocking the response.\n"
    "    ";

inline constexpr std::string_view INVALIDATE_ALL_CACHE_DOC =
    "\n"
    "    Invalidate ALL cached tiles across all layers (runs as background task).\n"
    "    Use with caution - only when you need to clear everything.\n"
    "\n"
    "    This runs asynchronously without blocking the response.\n"
    "    ";

inline constexpr std::string_view INVALIDATE_CACHE_BY_PATTERN_DOC =
    "\n"
    "    Invalidate cache entries matching a custom pattern (runs as background task).\n"
    "\n"
    "    Args:\n"
    "        pattern: Redis pattern to match (e.g., 'plots:18:*' for all zoom 18 plot tiles)\n"
    "\n"
    "    This runs asynchronously without blocking the response.\n"
    "    ";

inline constexpr std::string_view INVALIDATE_CACHE_ENDPOINT_DOC =
    "\n"
    "    Manually invalidate cache for a specific layer.\n"
    "    Useful after bulk data updates or for testing.\n"
    "    ";

}  // namespace kavu::tile_gate::core
