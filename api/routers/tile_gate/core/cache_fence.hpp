// The generation fence of cache writes.
//
// A miss reads the database and then writes its tile. When the data changes
// in between and the change's invalidation runs before the write, the write
// would store the tile of the old data for its whole TTL. So each layer has a
// generation counter in Redis, which every invalidation that can follow an
// edit bumps (INCR) before it drops keys. A request reads the generation in
// the round trip of its cache read, before the database, and its write is a
// script that stores only while the generation is still the one it read (an
// absent counter read as absent counts as unchanged). Redis runs the script
// and the invalidation's commands one after the other: a write that runs
// before the bump is dropped by the invalidation that follows it, one that
// runs after it is refused.
//
// The write also carries its deadline (the wall clock in milliseconds when
// its time-out ends): a write cut off by its time-out and still queued in a
// paused or stalled Redis is refused when Redis takes it up too late, so
// that nothing lands that the request already gave up for dropped. The app
// host's clock and the Redis host's must agree to well within the write's
// time-out (NTP does).
//
// The counter lives outside the cache namespace, "generation:{ns}:{layer}",
// so that no invalidation pattern ("{ns}:*" and the caller's patterns under
// "{ns}:") removes or counts it, and it has no expiry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavu::tile_gate::core {

// "generation:{ns}:{layer}"
std::string generation_key(std::string_view ns, std::string_view layer);

// The layers whose generation an invalidation by `pattern` (a caller's glob
// under the namespace) bumps: the layer it names, when its first segment,
// or its second after "bbox" or "centroid", is exactly a name of
// `catalogue` ("plots:18:*", "bbox:plots:*", "centroid:plots"); else every
// layer of the catalogue, since the pattern may reach any of them.
std::vector<std::string> layers_reached_by_pattern(std::string_view pattern, const std::vector<std::string>& catalogue);

// The generation as the write passes it: the counter's text, or "" for an
// absent counter.
inline constexpr std::string_view ABSENT_GENERATION = "";

// KEYS[1]: the cache entry, KEYS[2]: the layer's generation counter.
// ARGV[1]: the generation read ("" = absent), ARGV[2]: the value, ARGV[3]:
// the TTL in seconds, ARGV[4]: the deadline in milliseconds of the Unix
// epoch. Returns 1 when stored, 0 when the generation moved, -1 when the
// deadline had passed.
// A script with flags (the "#!lua" line) is refused as a whole, before it
// runs, by a Redis that is out of memory: the dropped write then reads as a
// refused SET does.
inline constexpr std::string_view FENCED_WRITE_SCRIPT =
    "#!lua\n"
    "local generation = redis.call('GET', KEYS[2]) or ''\n"
    "if generation ~= ARGV[1] then return 0 end\n"
    "local now = redis.call('TIME')\n"
    "if tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000) > tonumber(ARGV[4]) then return -1 end\n"
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])\n"
    "return 1\n";

// KEYS: the generation counters to bump. Allowed when Redis is out of
// memory (a few bytes per layer): a full Redis must still be invalidated,
// and an invalidation must not drop keys without its bump.
inline constexpr std::string_view GENERATION_BUMP_SCRIPT =
    "#!lua flags=allow-oom\n"
    "for _, key in ipairs(KEYS) do redis.call('INCR', key) end\n"
    "return #KEYS\n";

inline constexpr int FENCED_WRITE_STORED = 1;
inline constexpr int FENCED_WRITE_GENERATION_MOVED = 0;
inline constexpr int FENCED_WRITE_TOO_LATE = -1;
// What the dropped write's warning says after "Cache set failed for {key}: ".
inline constexpr std::string_view FENCED_WRITE_TOO_LATE_TEXT = "the write reached Redis after its time-out";

}  // namespace kavu::tile_gate::core
