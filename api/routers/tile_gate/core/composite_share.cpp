#include "core/composite_share.hpp"

#include <algorithm>

#include "core/mvt_sql.hpp"

namespace kavu::tile_gate::core {

std::optional<int> composite_feature_cap(std::string_view layer, std::int64_t z) {
    for (const CompositeShare& share : COMPOSITE_SHARES)
        if (share.layer == layer && z <= share.max_zoom) return share.feature_cap;
    return std::nullopt;
}

TilePlan composite_part_plan(const TilePlan& plan) {
    const std::optional<int> cap = composite_feature_cap(plan.address().layer, plan.address().z);
    // A share no smaller than the layer's own cap would only cache the same tile twice.
    if (!cap || *cap >= std::min(MAX_FEATURES_GLOBAL, plan.zoom_config().feature_limit)) return plan;
    return plan.capped(*cap, plan.cache_key() + std::string(COMPOSITE_SHARE_KEY_SUFFIX));
}

}  // namespace kavu::tile_gate::core
