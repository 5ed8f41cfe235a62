// The module's own Redis objects as the start-up made them, and whether a
// host has replaced one: the routes fuse and bound their Redis steps only
// on the module's own path.
#pragma once

namespace kavu::tile_gate {

// True while the module's own redis_client, cache (on that client) and
// safe_cache_get are in place: only then may a route fuse its count and its
// cache read; a host that replaced one of them gets the steps one by one.
bool own_redis_path();

// True while the module's own safe_cache_get (safe_cache_set) is in place:
// a route then reads (writes) the cache itself, under its bound and with
// that function's log line, and feeds the outcome to its budget. A host's
// own function is called instead, and its outcome stays its own business.
bool own_cache_read();
bool own_cache_write();

// Remembers redis_client, cache, safe_cache_get and safe_cache_set as they
// are now; called once at start-up, after they are made.
void remember_own_redis();

}  // namespace kavu::tile_gate
