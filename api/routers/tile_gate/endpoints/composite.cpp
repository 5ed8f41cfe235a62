// The composite tile: each layer's tile exactly as the XYZ endpoint makes it
// (its cache entry, query, time-out and cache write), one after the other on
// the request's session, and their bytes joined. The answer carries the
// cache headers of a hit only when every layer's tile came from the cache.
#include "endpoints/composite.hpp"

#include <variant>
#include <vector>

#include "binding/http.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/policy_binding.hpp"
#include "core/tile_core.hpp"
#include "endpoints/layer_tile.hpp"

namespace kavu::tile_gate {

bridge::Coro composite_tile(core::TileAddress address, py::object db, RedisBudget budget) {
    const std::vector<std::string> names = core::split_layer_list(address.layer);
    auto is_layer = [](const std::string& name) { return in_catalogue(py::str(name)); };
    if (auto refusal = core::check_layer_list(names, is_layer)) raise_http(refusal->status, refusal->detail);
    if (auto refusal = core::check_tile_address(address)) raise_http(*refusal);

    std::vector<core::LayerPart> parts;
    py::list contents;
    for (const std::string& name : names) {
        core::TileAddress layer_address = address;
        layer_address.layer = name;
        core::TilePlanOrRefusal planned = plan_tile(py::str(name), layer_address);
        if (auto* refusal = std::get_if<core::TileRefusal>(&planned)) {
            // Listed and inside the pyramid: only the zoom range refuses.
            log_not_served(*refusal, layer_address);
            parts.push_back({false, false, 0});
            continue;
        }
        // Where the layer's own tile outweighs a composite, its share instead (core/composite_share.hpp).
        py::object part = co_await layer_tile(core::composite_part_plan(std::get<core::TilePlan>(planned)), db, budget);
        py::object content = part[py::int_(0)];
        const bool has_tile = !content.is_none();
        parts.push_back({has_tile, part[py::int_(1)].cast<bool>(), part[py::int_(2)].cast<int>()});
        if (has_tile) contents.append(content);
    }
    if (contents.empty()) co_return no_content();
    py::object tile = py::bytes("").attr("join")(contents);
    if (auto ttl = core::composite_hit_ttl(parts)) co_return tile_response(tile, hit_headers(*ttl));
    co_return tile_response(tile, py::dict());
}

}  // namespace kavu::tile_gate
