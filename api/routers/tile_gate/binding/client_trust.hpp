// Which requests the rate limit does not count: the bulk clients named by
// TILE_TRUSTED_NETWORKS and TILE_TRUSTED_TOKENS (core/trusted_clients.hpp),
// read once at start-up. The callers decide before they count.
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

// Reads both settings from the module's os.environ; a malformed network
// fails the import with ValueError naming the entry (a token is never named).
void read_trusted_clients(py::module_& m);

// A framework Request (None: not trusted) or an ASGI scope, by its client
// address and Authorization header. False at once when nothing is trusted.
bool exempt_from_rate_limit(const py::object& request);
bool scope_exempt_from_rate_limit(const py::dict& scope);

}  // namespace kavu::tile_gate
