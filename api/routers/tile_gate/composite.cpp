// The composite tile: each layer's tile exactly as the XYZ endpoint makes it
// (its cache entry, query, time-out and cache write), one after the other on
// the request's session, and their bytes joined. The answer carries the
// cache headers of a hit only when every layer's tile came from the cache.
#include "composite.hpp"

#include <vector>

#include "core/tile_core.hpp"
#include "http.hpp"
#include "layer_config.hpp"
#include "module_globals.hpp"
#include "tile_endpoint.hpp"

namespace kavu::tile_gate {

bridge::Coro composite_tile(std::string layer_list, py::object z, py::object x, py::object y, py::object db,
                            RedisBudget budget) {
    const std::vector<std::string> names = core::split_layer_list(layer_list);
    auto is_layer = [](const std::string& name) { return in_catalogue(py::str(name)); };
    if (auto refusal = core::check_layer_list(names, is_layer)) raise_http(refusal->status, refusal->detail);
    require_tile_coords(z, x, y);

    std::vector<core::LayerPart> parts;
    py::list contents;
    for (const std::string& name : names) {
        py::object part = co_await layer_tile(name, z, x, y, db, budget);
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
