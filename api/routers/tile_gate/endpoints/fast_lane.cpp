/*
 * Wraps an ASGI application in a Python class built at run time and decides, request by request,
 * whether a cached tile can be sent without calling that application. lane_call creates a
 * LaneOutcome, lane_round_trip fills it, and its kind then selects between sending the tile and
 * calling the application, with or without the round trip's result in the scope. Deciding is kept
 * apart from sending, so lane_round_trip sends nothing itself. lane_init has to run first, because
 * the helpers read the attributes it sets on the instance.
 */
#include "endpoints/fast_lane.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/client_trust.hpp"
#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "binding/tile_answer.hpp"
#include "bridge/async_function.hpp"
#include "core/cache_keys.hpp"
#include "core/fast_lane.hpp"
#include "core/host_conventions.hpp"
#include "core/http_caching.hpp"
#include "core/rate_limit.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_request.hpp"
#include "endpoints/handed_counts.hpp"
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

// The view points into the UTF-8 buffer that Python keeps inside the str, so it is valid only
// while that str lives. A str with lone surrogates has no UTF-8 form and raises.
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
            // Routes are recognised by the identity of their endpoint object, so a route with the
            // same path but another function adds no prefix.
            if (route.attr("endpoint").ptr() != endpoint.ptr()) continue;
            py::object methods = route.attr("methods");
            if (methods.is_none() || !methods.contains("GET")) continue;
            const std::string path = mount_prefix + to_str(route.attr("path"));
            const std::string tail(TILE_XYZ_PATH);
            // A route at "/gis" plus the tile path, inside a mount at "/api", leaves "/api/gis".
            // The length test comes first because the unsigned subtraction would wrap for a
            // shorter path.
            if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                prefixes.append(py::str(path.substr(0, path.size() - tail.size())));
        } else if (py::hasattr(route, "routes") && py::hasattr(route, "path")) {
            collect_tile_prefixes(route.attr("routes"), mount_prefix + to_str(route.attr("path")), endpoint, prefixes);
        }
    }
}

// The prefixes of the wrapped application, found on its first request.
py::list tile_prefixes(const py::object& self) {
    // None means not searched yet, while an empty list is a finished search that found nothing and
    // is kept too. The route table is thus read once per lane object, and routes added afterwards
    // are not seen.
    py::object known = self.attr("_tile_prefixes");
    if (!known.is_none()) return known;
    py::list prefixes;
    py::object inner = self.attr("app");
    // The walk ends at the first object that has routes. The bound stops it when wrappers refer to
    // each other in a circle.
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
    // Only the directly wrapped object is asked, not the applications further in. A missing, None
    // or empty value falls back to the scope's.
    py::object own = py::getattr(self.attr("app"), "root_path", py::none());
    if (!own.is_none() && PyObject_IsTrue(own.ptr()) == 1) return to_str(own);
    py::object given = scope_item(scope, "root_path");
    return given.is_none() ? std::string() : to_str(given);
}

// request.client.host as the route reads it from the scope.
std::string scope_client(const py::dict& scope) {
    // The result goes into the rate-limit key, so requests without a client address share one
    // count, that of UNKNOWN_CLIENT.
    py::object client = scope_item(scope, "client");
    if (client.is_none() || PyObject_IsTrue(client.ptr()) != 1) return std::string(core::UNKNOWN_CLIENT);
    return to_str(client[py::int_(0)]);
}

std::optional<core::TileAddress> lane_address(const py::object& self, const py::dict& scope) {
    // The type is tested first because a lifespan scope has no "method" entry, and reading it
    // would raise.
    if (to_str(scope["type"]) != "http" || to_str(scope["method"]) != "GET") return std::nullopt;
    const std::string root = root_path_of(self, scope);
    // Held in a variable because `path` below is a view into this str.
    py::object path_object = scope["path"];
    const std::string_view path = core::route_path(text_of(path_object), root);
    for (py::handle prefix : tile_prefixes(self))
        if (auto address = core::match_tile_path(path, text_of(prefix))) return address;
    return std::nullopt;
}

// The host's conventions the lane answers in front of; none when it was
// given none (it then sits inside them).
const core::HostConventions* conventions_of(const py::object& self) {
    py::object held = self.attr("_conventions");
    if (held.is_none()) return nullptr;
    // The capsule on the instance owns the object, so the pointer is good only while the caller
    // keeps `self` alive; lane_round_trip does so through its parameter.
    return py::reinterpret_borrow<py::capsule>(held).get_pointer<core::HostConventions>();
}

// The request as the host's layers read it: each field the first of its
// name, the target's length as the URL bound counts it.
core::ConventionRequest convention_request(const py::dict& scope) {
    core::ConventionRequest request;
    request.method = to_str(scope["method"]);
    py::object raw_path = scope_item(scope, "raw_path");
    if (!raw_path.is_none()) {
        request.target_length = bytes_view(raw_path).size();
    } else {
        py::object path = scope["path"];
        // surrogateescape turns the surrogates that stand for undecodable bytes back into those
        // bytes, where a strict encode would raise.
        request.target_length = bytes_view(path.attr("encode")("utf-8", "surrogateescape")).size();
    }
    py::object query = scope_item(scope, "query_string");
    // The added 1 is the question mark: a path of 20 bytes with a query of 7 counts 28. An empty
    // query adds nothing.
    if (!query.is_none() && PyObject_IsTrue(query.ptr()) == 1) request.target_length += 1 + bytes_view(query).size();
    py::object headers = scope_item(scope, "headers");
    if (headers.is_none()) return request;
    for (py::handle header : headers) {
        // ASGI delivers header names in lower case, so a plain comparison is enough.
        const std::string_view name = bytes_view(header[py::int_(0)]);
        if (name == "origin") {
            if (!request.origin) request.origin = std::string(bytes_view(header[py::int_(1)]));
        } else if (name == "cookie") {
            request.has_cookie = true;
        } else if (name == "access-control-request-method") {
            request.has_access_control_request_method = true;
        } else if (name == "accept-encoding") {
            if (!request.accept_encoding) request.accept_encoding = std::string(bytes_view(header[py::int_(1)]));
        }
    }
    return request;
}

}  // namespace

Coro lane_round_trip(py::object self, py::object scope_object, std::shared_ptr<LaneOutcome> outcome) {
    // For a dict this refers to the same object, not a copy, so what take_handed_count puts in it
    // also reaches the wrapped application.
    py::dict scope = scope_object;
    const core::HostConventions* conventions = nullptr;
    core::ConventionRequest request;
    if (to_str(scope["type"]) == "http") {
        conventions = conventions_of(self);
        // Must come before the COUNTED_SCOPE_KEY test below, or a request counted by the raw lane
        // would be counted again. It also precedes the host's-own exit, so that a kept result does
        // not stay behind.
        take_handed_count(scope);
    }
    if (conventions) {
        request = convention_request(scope);
        // The host's own answer (414, a preflight): the lane never sees it.
        if (conventions->answered_by_host(request)) {
            outcome->kind = LaneOutcome::Kind::HostsOwn;
            co_return py::none();
        }
    }
    // Start of the duration that record_lane_answer reports for a hit.
    outcome->started = std::chrono::steady_clock::now();
    std::optional<core::TilePlan> plan;
    // A lane in front of this one has made the round trip already.
    if (own_redis_path() && !scope.contains(COUNTED_SCOPE_KEY)) {
        if (std::optional<core::TileAddress> address = lane_address(self, scope))
            plan = planned_hit_candidate(py::str(address->layer), *address);
    }
    // No plan means that the lane's Redis path is not in use, the request was counted already, the
    // address is no tile's, or planned_hit_candidate declined it. Nothing has been counted here,
    // so the application gets the request as it came.
    if (!plan) {
        outcome->kind = LaneOutcome::Kind::NotTheLanes;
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
        // Count, cached tile and layer generation come back together, in this order.
        py::object counted = co_await count_and_read(core::xyz_rate_key(scope_client(scope)), plan->cache_key(),
                                                     core::route_timeouts().tile_cache, budget, true,
                                                     layer_generation_key(plan->address().layer));
        count = counted[py::int_(0)];
        cached = counted[py::int_(1)];
        generation = counted[py::int_(2)];
    }
    // A count of None, as for an exempt client, never refuses.
    const bool refused = !count.is_none() && core::over_limit(count.cast<long long>(), core::XYZ_RATE_LIMIT);
    std::optional<PreparedTile> answer;
    // A refused request builds no answer even when the tile was found; it goes on as Counted, so
    // the refusal is left to the route.
    if (!refused && PyObject_IsTrue(cached.ptr()) == 1) {
        if (conventions) {
            const FrontOfHost front{*conventions, request};
            answer = prepared_tile(scope, cached, plan->cache_ttl(), true, &front);
        } else {
            answer = prepared_tile(scope, cached, plan->cache_ttl(), true);
        }
    }
    // A hit the host's gzip would compress goes on, read, to the route.
    if (answer && !answer->left_to_host) {
        outcome->kind = LaneOutcome::Kind::Hit;
        // Copied because the plan ends with this coroutine, while the metrics are recorded after
        // the tile is sent.
        outcome->layer = plan->address().layer;
        outcome->z = plan->address().z;
        outcome->tile = std::move(*answer);
        co_return py::none();
    }
    // Has to precede the move below: the plan carries the generation read in this round trip along
    // to the route.
    plan->set_generation(read_generation(generation));
    outcome->kind = LaneOutcome::Kind::Counted;
    outcome->counted = py::make_tuple(count, cached, budget.spent(), handed_plan(std::move(*plan)));
    co_return py::none();
}

// Needs an outcome of kind Hit, since `tile` is read without a test.
void record_lane_answer(const LaneOutcome& outcome) {
    if (!metrics::recording()) return;
    record_lane_hit(outcome.layer, outcome.z, static_cast<std::size_t>(PyBytes_GET_SIZE(outcome.tile->body.ptr())),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - outcome.started).count());
}

namespace {

Coro lane_call(py::object self, py::object scope_object, py::object receive, py::object send) {
    py::object app = self.attr("app");
    // Shared with the inner coroutine, which fills it; its fields mean something only after the
    // await below.
    auto outcome = std::make_shared<LaneOutcome>();
    py::object decided = co_await lane_round_trip(self, scope_object, outcome);
    if (outcome->kind == LaneOutcome::Kind::HostsOwn) {
        py::object passed = co_await app(scope_object, receive, send);
        co_return py::none();
    }
    if (outcome->kind == LaneOutcome::Kind::Hit) {
        const PreparedTile& tile = *outcome->tile;
        // ASGI requires the start message before the body.
        py::object started_answer = co_await send(response_start(tile));
        py::object sent = co_await send(response_body(tile));
        // Recorded after both sends, so the duration includes them and a send that raises counts
        // no hit.
        record_lane_answer(*outcome);
        co_return py::none();
    }
    // Set before the application is called, because the route looks for the result in its scope.
    if (outcome->kind == LaneOutcome::Kind::Counted) scope_object[COUNTED_SCOPE_KEY] = outcome->counted;
    if (metrics::recording()) {
        py::object passed = co_await observed_call(app, scope_object, receive, send);
    } else {
        py::object passed = co_await app(scope_object, receive, send);
    }
    co_return py::none();
}

// Latin-1 gives the byte form that header values have on the wire; a character above U+00FF
// raises. The argument must be a sequence of texts: a bare "ab" would be read as "a" and "b".
std::vector<std::string> latin1_texts(const py::object& texts) {
    std::vector<std::string> out;
    for (py::handle text : texts) out.emplace_back(bytes_view(py::str(text).attr("encode")("latin-1")));
    return out;
}

void lane_init(py::object self, py::object app, py::object cors_origins, py::object cors_expose_headers,
               py::object cors_allow_credentials, py::object vary_origin, py::object max_url_length,
               py::object gzip_level, py::object gzip_min_size) {
    self.attr("app") = app;
    // None makes the first lookup search; an empty list would pass for a finished search.
    self.attr("_tile_prefixes") = py::none();
    core::HostConventionSettings settings;
    settings.cors_origins = latin1_texts(cors_origins);
    settings.cors_expose_headers = latin1_texts(cors_expose_headers);
    settings.cors_allow_credentials = PyObject_IsTrue(cors_allow_credentials.ptr()) == 1;
    settings.vary_origin = PyObject_IsTrue(vary_origin.ptr()) == 1;
    // None leaves the length unbounded, whereas 0 is refused instead of being read as "no bound".
    if (!max_url_length.is_none()) {
        const long long bound = max_url_length.cast<long long>();
        if (bound < 1)
            throw py::value_error("max_url_length must be at least 1 (or None), not " + std::to_string(bound));
        settings.max_url_length = static_cast<std::size_t>(bound);
    }
    const int level = gzip_level.cast<int>();
    const long long min_size = gzip_min_size.cast<long long>();
    if (level < 0 || level > 9) throw py::value_error("gzip_level must be 0 (off) to 9, not " + std::to_string(level));
    settings.gzip_level = level;
    // A negative size becomes 0; cast directly, -1 would turn into the largest std::size_t.
    settings.gzip_min_size = static_cast<std::size_t>(std::max(0LL, min_size));
    core::HostConventions conventions(std::move(settings));
    // The capsule deletes the settings when its last reference goes. With no convention set the
    // attribute is None, which conventions_of turns into a null pointer.
    self.attr("_conventions") =
        conventions.any() ? py::capsule(new core::HostConventions(std::move(conventions)),
                                        [](void* owned) { delete static_cast<core::HostConventions*>(owned); })
                          : py::object(py::none());
}

}  // namespace

void define_fast_lane(py::module_& m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "tile_fast_lane";
    body["__doc__"] =
        "ASGI wrapper answering cached XYZ tiles before routing; everything else goes to `app`.\n\n"
        "In front of the host's HTTP middleware, its settings make the lane's answers what that middleware "
        "would make of them: cors_origins ('*': any), cors_expose_headers and cors_allow_credentials as "
        "Starlette's CORSMiddleware takes them, vary_origin (Vary: Origin on every answer), max_url_length "
        "(a longer target is left to the host's 414), gzip_level and gzip_min_size (the host's gzip). "
        "The defaults describe none: the lane then sits inside them.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calling `type` with name, bases and body is what a class statement does.
    py::object cls = type("tile_fast_lane", py::make_tuple(py::module_::import("builtins").attr("object")), body);
    auto method = [&](const char* name, const char* doc) {
        return bridge::FunctionInfo{m, name, std::string("tile_fast_lane.") + name, doc};
    };
    // Only `app` is required. The default of 500 for gzip_min_size has no effect while gzip_level
    // is 0.
    cls.attr("__init__") = bridge::make_function(
        method("__init__", nullptr), &lane_init,
        {param("self"), param("app"), param("cors_origins", {}, py::tuple()),
         param("cors_expose_headers", {}, py::tuple()), param("cors_allow_credentials", {}, py::bool_(false)),
         param("vary_origin", {}, py::bool_(false)), param("max_url_length", {}, py::none()),
         param("gzip_level", {}, py::int_(0)), param("gzip_min_size", {}, py::int_(500))});
    // Set on the class because Python looks up __call__ on the type, not on the instance.
    cls.attr("__call__") =
        bridge::make_async_function(method("__call__", "Serve one ASGI connection."), &lane_call,
                                    {param("self"), param("scope"), param("receive"), param("send")});
    m.attr("tile_fast_lane") = cls;
}

}  // namespace kavu::tile_gate
