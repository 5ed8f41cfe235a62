// The worker's own Redis connection for the hot path: one connection per
// event loop, multiplexed, on the loop's own transport.
//
// redis-py gives every command a pooled connection, a Python parser and a
// few layers of asyncio streams; a cache hit spent most of its time there.
// Here a request's commands go out in one write on the loop's one
// connection and its replies come back in order: the connection keeps a
// FIFO of the requests it has sent, and each reply goes to the oldest one
// still owed replies. A request that was cancelled or timed out keeps its
// place, so its late replies are read and dropped, never handed to the
// request behind it.
//
// The connection is made the way the module's redis_client would make one
// (its pool's connection class and settings: host and port, a Unix socket,
// TLS; AUTH with the user name and password; SELECT of a non-zero db). A
// broken connection fails the requests it owes and is made again lazily,
// by the next request that gets to use Redis (the Redis budget and breaker
// decide which one). A connection that owes replies and has heard nothing
// for the client's socket time-out is given up the same way.
//
// Replies are redis-py's: bytes, int, None, lists, and for an error reply
// the exception redis-py's parser makes of it (ResponseError,
// NoScriptError, ...); failures raise redis-py's ConnectionError or
// TimeoutError with its texts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// One command: its name and arguments.
using RedisCommand = std::vector<std::string>;

// Sends `commands` in one write on the running loop's connection and gives
// the list of their replies, in order. Cancelling it leaves the connection
// in order (the replies are dropped when they come).
bridge::Coro resp_round_trip(std::vector<RedisCommand> commands);

// A reply as redis-py's command gives it: an error reply is raised.
py::object raised_reply(py::object reply);

// A script's reply: `evalsha`, and `eval` once when the server does not know
// the script (after a restart or a SCRIPT FLUSH), each on its own round trip.
bridge::Coro resp_script_call(RedisCommand evalsha, RedisCommand eval);

// Readies the connection's protocol type and what it reads from redis-py;
// called once at start-up.
void prepare_resp_connection();

}  // namespace kavu::tile_gate
