#include "endpoints/fast_lane.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "binding/client_trust.hpp"
#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "binding/tile_answer.hpp"
#include "bridge/async_function.hpp"
#include "core/cache_keys.hpp"
#include "core/fast_lane.hpp"
#include "core/http_caching.hpp"
#include "core/rate_limit.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_request.hpp"
#include "endpoints/layer_tile.hpp"
#include "endpoints/request_metrics.hpp"
#include "endpoints/tile_endpoint.hpp"
#include "io/cache_fence.hpp"
#include "io/own_redis.hpp"
#include "io/rate_limit.hpp"
#include "io/redis_cache.hpp"
#include "metrics/recorder.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

// Wrappers the lane looks through to find a routing table (middleware
// keeps its inner application as `.app`).
constexpr int MAX_WRAPPERS = 32;

std::string_view text_of(const py::handle& value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// The path prefixes under which `routes` (and mounts among them) serve
// get_tile_xyz for GET, each as the text before the route's own path.
void collect_tile_prefixes(const py::handle& routes, const std::string& mount_prefix, const py::handle& endpoint,
                           py::list& prefixes) {
    for (py::handle route : routes) {
        if (py::hasattr(route, "endpoint")) {
            if (route.attr("endpoint").ptr() != endpoint.ptr()) continue;
            py::object methods = route.attr("methods");
            if (methods.is_none() || !methods.contains("GET")) continue;
            const std::string path = mount_prefix + to_str(route.attr("path"));
            const std::string tail(TILE_XYZ_PATH);
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                prefixes.append(py::str(path.substr(0, path.size() - tail.size())));
        } else if (py::hasattr(route, "routes") && py::hasattr(route, "path")) {
            collect_tile_prefixes(route.attr("routes"), mount_prefix + to_str(route.attr("path")), endpoint, prefixes);
        }
    }
}

// The prefixes of the wrapped application, found on its first request.
py::list tile_prefixes(const py::object& self) {
    py::object known = self.attr("_tile_prefixes");
    if (!known.is_none()) return known;
    py::list prefixes;
    py::object inner = self.attr("app");
    for (int depth = 0; depth < MAX_WRAPPERS && !inner.is_none(); ++depth) {
        if (py::hasattr(inner, "routes")) {
            collect_tile_prefixes(inner.attr("routes"), "", global("get_tile_xyz"), prefixes);
            break;
        }
        inner = py::getattr(inner, "app", py::none());
    }
    self.attr("_tile_prefixes") = prefixes;
    return prefixes;
}

// The root path the wrapped application routes under: a FastAPI app's own
// root_path replaces the server's, as the app does on entry.
std::string root_path_of(const py::object& self, const py::dict& scope) {
    py::object own = py::getattr(self.attr("app"), "root_path", py::none());
    if (!own.is_none() && PyObject_IsTrue(own.ptr()) == 1) return to_str(own);
    py::object given = scope.attr("get")("root_path", "");
    return to_str(given);
}

// request.client.host as the route reads it from the scope.
std::string scope_client(const py::dict& scope) {
    py::object client = scope.attr("get")("client");
    if (client.is_none() || PyObject_IsTrue(client.ptr()) != 1) return std::string(core::UNKNOWN_CLIENT);
    return to_str(client[py::int_(0)]);
}

std::optional<core::TileAddress> lane_address(const py::object& self, const py::dict& scope) {
    if (to_str(scope["type"]) != "http" || to_str(scope["method"]) != "GET") return std::nullopt;
    const std::string root = root_path_of(self, scope);
    py::object path_object = scope["path"];
    const std::string_view path = core::route_path(text_of(path_object), root);
    for (py::handle prefix : tile_prefixes(self))
        if (auto address = core::match_tile_path(path, text_of(prefix))) return address;
    return std::nullopt;
}

Coro lane_call(py::object self, py::object scope_object, py::object receive, py::object send) {
    py::object app = self.attr("app");
    py::dict scope = scope_object;
    const bool observed = metrics::recording();
    const auto started = std::chrono::steady_clock::now();
    std::optional<core::TilePlan> plan;
    // A lane in front of this one has made the round trip already.
    if (own_redis_path() && !scope.contains(COUNTED_SCOPE_KEY)) {
        if (std::optional<core::TileAddress> address = lane_address(self, scope))
            plan = planned_hit_candidate(py::str(address->layer), *address);
    }
    if (!plan) {
        py::object passed =
            observed ? co_await observed_call(app, scope, receive, send) : co_await app(scope, receive, send);
        co_return py::none();
    }

    RedisBudget budget;
    py::object count = py::none(), cached, generation;
    if (scope_exempt_from_rate_limit(scope)) {
        // A trusted bulk client is not counted: its cache read (and the layer's generation) alone.
        py::object fenced = co_await fenced_cache_read(py::str(plan->cache_key()), plan->address().layer,
                                                       py::float_(core::route_timeouts().tile_cache), budget);
        cached = fenced[py::int_(0)];
        generation = fenced[py::int_(1)];
    } else {
        py::object counted = co_await count_and_read(core::xyz_rate_key(scope_client(scope)), plan->cache_key(),
                                                     core::route_timeouts().tile_cache, budget, true,
                                                     layer_generation_key(plan->address().layer));
        count = counted[py::int_(0)];
        cached = counted[py::int_(1)];
        generation = counted[py::int_(2)];
    }
    const bool refused = !count.is_none() && core::over_limit(count.cast<long long>(), core::XYZ_RATE_LIMIT);
    if (!refused && PyObject_IsTrue(cached.ptr()) == 1) {
        const PreparedTile tile = prepared_tile(scope, cached, plan->cache_ttl(), true);
        py::object started_answer = co_await send(response_start(tile));
        py::object sent = co_await send(response_body(tile));
        if (observed)
            record_lane_hit(plan->address().layer, plan->address().z,
                            static_cast<std::size_t>(PyBytes_GET_SIZE(tile.body.ptr())),
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        co_return py::none();
    }
    plan->set_generation(read_generation(generation));
    scope[COUNTED_SCOPE_KEY] = py::make_tuple(count, cached, budget.spent(), handed_plan(std::move(*plan)));
    py::object passed =
        observed ? co_await observed_call(app, scope, receive, send) : co_await app(scope, receive, send);
    co_return py::none();
}

void lane_init(py::object self, py::object app) {
    self.attr("app") = app;
    self.attr("_tile_prefixes") = py::none();
}

}  // namespace

void define_fast_lane(py::module_& m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "tile_fast_lane";
    body["__doc__"] = "ASGI wrapper answering cached XYZ tiles before routing; everything else goes to `app`.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type("tile_fast_lane", py::make_tuple(py::module_::import("builtins").attr("object")), body);
    auto method = [&](const char* name, const char* doc) {
        return bridge::FunctionInfo{m, name, std::string("tile_fast_lane.") + name, doc};
    };
    cls.attr("__init__") =
        bridge::make_function(method("__init__", nullptr), &lane_init, {param("self"), param("app")});
    cls.attr("__call__") =
        bridge::make_async_function(method("__call__", "Serve one ASGI connection."), &lane_call,
                                    {param("self"), param("scope"), param("receive"), param("send")});
    m.attr("tile_fast_lane") = cls;
}

}  // namespace kavu::tile_gate
