/*
 * Parks round-trip results in one process-wide map, at most one per peer host and port.
 * keep_handed_count stores or replaces an entry, take_handed_count moves it into the scope of the
 * matching request, and forget_handed_count drops it.
 */
#include "endpoints/handed_counts.hpp"

#include <map>
#include <optional>
#include <utility>

#include "binding/module_globals.hpp"
#include "endpoints/tile_endpoint.hpp"

namespace kavu::tile_gate {

namespace {

using Peer = std::pair<std::string, long>;

struct HandedCount {
    std::string path;
    py::object counted;
};

std::map<Peer, HandedCount>& handed_counts() {
    static auto* counts = new std::map<Peer, HandedCount>();  // never destroyed: holds Python objects
    return *counts;
}

// None, a non-tuple or a tuple of fewer than two items gives no peer.
std::optional<Peer> peer_of(const py::handle& client) {
    if (client.is_none() || !PyTuple_Check(client.ptr()) || PyTuple_GET_SIZE(client.ptr()) < 2) return std::nullopt;
    const long port = PyLong_AsLong(PyTuple_GET_ITEM(client.ptr(), 1));
    // -1 is also a legal value, so only a pending Python error marks a failed conversion.
    if (port == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Peer{to_str(PyTuple_GET_ITEM(client.ptr(), 0)), port};
}

}  // namespace

void keep_handed_count(const py::handle& client, std::string path, py::object counted) {
    if (const std::optional<Peer> peer = peer_of(client))
        handed_counts()[*peer] = HandedCount{std::move(path), std::move(counted)};
}

void take_handed_count(const py::dict& scope) {
    auto& counts = handed_counts();
    if (counts.empty()) return;
    PyObject* client = PyDict_GetItemString(scope.ptr(), "client");
    if (client == nullptr) return;
    const std::optional<Peer> peer = peer_of(client);
    if (!peer) return;
    auto found = counts.find(*peer);
    if (found == counts.end()) return;
    HandedCount handed = std::move(found->second);
    // Erased before the path is compared, so a result for another path is dropped and cannot reach
    // a later request.
    counts.erase(found);
    PyObject* path = PyDict_GetItemString(scope.ptr(), "path");
    if (path != nullptr && to_str(path) == handed.path) scope[COUNTED_SCOPE_KEY] = handed.counted;
}

void forget_handed_count(const py::handle& client) {
    if (const std::optional<Peer> peer = peer_of(client)) handed_counts().erase(*peer);
}

}  // namespace kavu::tile_gate
