// The XYZ tile endpoint, in the order of its checks: rate limit, layer (or a
// list of layers: a composite tile), coordinates, the layer's zoom range (a
// layer below its minimum zoom is an empty 204), then the planned tile
// (layer_tile.hpp): cache, database under the zoom's time-out, cache write.
// The request's tile is planned once, before its count, from the address
// converted once.
//
// A request that none of the checks will refuse has its count and its cache
// read made in one Redis round trip (count_and_read), with the answers and
// log lines of the two steps; so does the fast lane, which hands a request
// it does not answer on with that round trip's result and its plan. A
// refused request sends only the count. Every Redis step is one of the request's budget
// (redis_budget.hpp): after one got no answer, the rest skip Redis.
#include "endpoints/tile_endpoint.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/async_function.hpp"
#include "core/tile_core.hpp"
#include "endpoints/composite.hpp"
#include "endpoints/layer_tile.hpp"
#include "io/cache_fence.hpp"
#include "io/own_redis.hpp"
#include "io/rate_limit.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

std::optional<core::TilePlan> planned_hit_candidate(py::handle layer_name, const core::TileAddress& address) {
    try {
        core::TilePlanOrRefusal planned = plan_tile(layer_name, address);
        if (auto* plan = std::get_if<core::TilePlan>(&planned)) return std::move(*plan);
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {
    }
    // The route plans again and meets the same refusal or exception.
    return std::nullopt;
}

py::capsule handed_plan(core::TilePlan plan) {
    return py::capsule(new core::TilePlan(std::move(plan)),
                       [](void* owned) { delete static_cast<core::TilePlan*>(owned); });
}

core::TilePlan take_handed_plan(py::handle capsule) {
    return std::move(*py::reinterpret_borrow<py::capsule>(capsule).get_pointer<core::TilePlan>());
}

namespace {

Coro get_tile_xyz(py::object layer_name, py::object z, py::object x, py::object y, py::object request, py::object db) {
    // Planned before the count, whose cache read it names; a malformed
    // record's exception is raised where the checks reach it. The fast lane
    // hands on its own plan of the request; only the route's refusals read
    // `address`, and a handed-on plan has none.
    py::object handed_on = request.attr("scope").attr("pop")(COUNTED_SCOPE_KEY, py::none());
    core::TileAddress address;
    std::optional<core::TilePlanOrRefusal> planned;
    std::exception_ptr unplanned;
    if (!handed_on.is_none()) {
        planned = take_handed_plan(handed_on[py::int_(3)]);
    } else {
        address = tile_address(to_str(layer_name), z, x, y);
        try {
            planned = plan_tile(layer_name, address);
        } catch (...) {
            unplanned = std::current_exception();
        }
    }
    core::TilePlan* plan = planned ? std::get_if<core::TilePlan>(&*planned) : nullptr;

    const std::string limit_detail(core::XYZ_RATE_LIMIT_DETAIL);
    py::object read;  // the cache's answer once it is read with the count
    RedisBudget budget;
    if (!handed_on.is_none()) {
        if (PyObject_IsTrue(py::object(handed_on[py::int_(2)]).ptr()) == 1) budget.spend();
        refuse_over_limit(handed_on[py::int_(0)], core::XYZ_RATE_LIMIT, limit_detail);
        read = handed_on[py::int_(1)];
    } else {
        const std::string rate_key = core::xyz_rate_key(client_address(request));
        if (own_redis_path() && plan) {
            py::object counted = co_await count_and_read(rate_key, plan->cache_key(), core::route_timeouts().tile_cache,
                                                         budget, true, layer_generation_key(plan->address().layer));
            refuse_over_limit(counted[py::int_(0)], core::XYZ_RATE_LIMIT, limit_detail);
            read = counted[py::int_(1)];
            plan->set_generation(read_generation(counted[py::int_(2)]));
        } else {
            py::object limited = co_await enforce_rate_limit(rate_key, core::XYZ_RATE_LIMIT, limit_detail,
                                                             core::route_timeouts().tile_cache, budget);
        }
    }

    // A list of layers is one request: it was counted once above.
    if (planned && std::holds_alternative<core::TileRefusal>(*planned)) {
        const auto& refusal = std::get<core::TileRefusal>(*planned);
        if (refusal.kind == core::TileRefusal::Kind::UnknownLayer && core::names_layer_list(address.layer))
            co_return co_await composite_tile(address, db, budget);
        if (refusal.kind != core::TileRefusal::Kind::NotServedAtZoom) raise_http(refusal.error);
        log_not_served(refusal, address);
        co_return no_content();
    }
    if (unplanned) std::rethrow_exception(unplanned);

    py::object part = co_await layer_tile(std::move(*plan), db, budget, read);
    py::object content = part[py::int_(0)];
    if (content.is_none()) co_return no_content();
    if (part[py::int_(1)].cast<bool>()) co_return tile_response(content, hit_headers(part[py::int_(2)].cast<int>()));
    co_return tile_response(content, py::dict());
}

}  // namespace

void register_tile_xyz(py::module_& m) {
    using bridge::param;
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");
    py::object fn =
        bridge::publish_async(m, "get_tile_xyz", "Serve vector tiles with proper zoom-out support.", &get_tile_xyz,
                              {param("layer_name", str_type), param("z", int_type), param("x", int_type),
                               param("y", int_type), param("request", m.attr("Request")),
                               param("db", m.attr("AsyncSession"), m.attr("Depends")(m.attr("get_db")))});
    m.attr("tileGate")
        .attr("get")(TILE_XYZ_PATH, py::arg("response_class") = m.attr("Response"),
                     py::arg("responses") = openapi_responses(core::TILE_ANSWERS_XYZ))(fn);
}

}  // namespace kavu::tile_gate
