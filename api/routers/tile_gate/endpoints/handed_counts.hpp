// The lane round trips that the raw lane hands on with their request.
//
// A request the raw lane has counted (a miss, a refusal, a failing Redis)
// goes to the server's protocol as its bytes, so its scope is the server's
// own; the round trip waits here, under the connection's peer, until the
// fast lane meets that request's scope and puts it in, so that the route
// neither counts the request again nor reads the cache again. A peer is one
// connection's while the connection is open, and the connection hands on
// one such request at a time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kavu::tile_gate {

namespace py = pybind11;

// Keeps `counted` for the request of `path` on the connection of `client`
// (the scope's (host, port)); without a peer address nothing is kept.
void keep_handed_count(const py::handle& client, std::string path, py::object counted);

// Puts the round trip kept for this scope's connection and path into it
// (under the counted key), and forgets it.
void take_handed_count(const py::dict& scope);

// Forgets what is kept for a connection that closed.
void forget_handed_count(const py::handle& client);

}  // namespace kavu::tile_gate
