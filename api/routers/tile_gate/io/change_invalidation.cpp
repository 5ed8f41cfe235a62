// The consumer's cache work. For now every change of a layer drops the whole
// layer through the invalidation endpoint's own procedure (which raises on a
// Redis failure instead of counting 0); the exact drop by extents replaces
// this one call.
#include "io/change_invalidation.hpp"

#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"

namespace kavu::tile_gate {

bridge::Coro invalidate_layer_changes(core::LayerWork work) {
    py::str layer(work.layer);
    if (!in_catalogue(layer)) co_return py::int_(0);
    py::object answer = co_await names::invalidate_cache_endpoint()(layer);
    co_return answer;
}

}  // namespace kavu::tile_gate
