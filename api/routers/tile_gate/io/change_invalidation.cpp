// The consumer's cache work: the exact drop by extents (io/area_invalidation),
// which bumps the layer's generation first, so that a miss that read the
// database before the change cannot store its tile after it. A queue row
// without extents (a TRUNCATE) stands for the whole layer: the extent of the
// whole map, which every zoom's cover exceeds, so each zoom is dropped whole.
#include "io/change_invalidation.hpp"

#include <string>
#include <vector>

#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "io/area_invalidation.hpp"
#include "io/redis_metrics.hpp"

namespace kavu::tile_gate {

namespace {

constexpr double WORLD_HALF_WIDTH = 20037508.342789244;  // EPSG:3857 metres

}  // namespace

bridge::Coro invalidate_layer_changes(core::LayerWork work) {
    if (!in_catalogue(py::str(work.layer))) co_return py::int_(0);
    std::vector<core::Extent3857> extents;
    if (work.whole_layer) {
        extents.push_back({-WORLD_HALF_WIDTH, -WORLD_HALF_WIDTH, WORLD_HALF_WIDTH, WORLD_HALF_WIDTH});
    } else {
        for (const core::Extent& e : work.extents) extents.push_back({e[0], e[1], e[2], e[3]});
    }
    py::object dropped = co_await invalidate_extents(work.layer, std::move(extents));
    count_invalidation(metrics::InvalidationCause::ChangeFeed, dropped.cast<long long>());
    co_return dropped;
}

}  // namespace kavu::tile_gate
