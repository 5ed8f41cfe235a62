/*
 * Parses two environment settings into one shared core object, then checks callers against it by
 * address and Authorization value. read_trusted_clients replaces that object as a whole, and both
 * checks read it anew on each call. The checks differ only in where they find the address and
 * header: a framework request or a raw ASGI scope.
 */
#include "binding/client_trust.hpp"

#include <string>

#include "binding/cacheable_answer.hpp"
#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "core/cache_keys.hpp"
#include "core/trusted_clients.hpp"

namespace kavu::tile_gate {

namespace {

constexpr const char* AUTHORIZATION = "authorization";

std::string setting(py::module_& m, std::string_view name) {
    py::object value = m.attr("os").attr("environ").attr("get")(std::string(name), "");
    return to_str(value);
}

}  // namespace

void read_trusted_clients(py::module_& m) {
    std::string error;
    auto trusted = core::parse_trusted_clients(setting(m, core::TRUSTED_NETWORKS_SETTING),
                                               setting(m, core::TRUSTED_TOKENS_SETTING), error);
    // An empty result means the parse failed and `error` holds the reason. The throw comes before
    // the store, so a failed parse leaves the stored clients as they were.
    if (!trusted) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        throw py::error_already_set();
    }
    core::set_trusted_clients(std::move(*trusted));
}

bool exempt_from_rate_limit(const py::object& request) {
    const core::TrustedClients& trusted = core::trusted_clients();
    if (trusted.empty() || request.is_none()) return false;
    py::object authorization = request.attr("headers").attr("get")(AUTHORIZATION, "");
    return core::is_trusted(trusted, client_address(request), to_str(authorization));
}

bool scope_exempt_from_rate_limit(const py::dict& scope) {
    const core::TrustedClients& trusted = core::trusted_clients();
    if (trusted.empty()) return false;
    py::object client = scope_item(scope, "client");
    // The unknown-client name stands in when the scope has no client or an empty one. Otherwise
    // ASGI gives a (host, port) pair, and item 0 is the host.
    std::string host(core::UNKNOWN_CLIENT);
    if (!client.is_none() && PyObject_IsTrue(client.ptr()) == 1) host = to_str(client[py::int_(0)]);
    return core::is_trusted(trusted, host, scope_header(scope, AUTHORIZATION));
}

}  // namespace kavu::tile_gate
