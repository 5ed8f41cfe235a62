/*
 * Turns a tile address and its layer's record into a refusal or a plan, and answers later
 * questions about the tile from the plan's own copy of the address. plan_tile calls the record's
 * readers one at a time, each after the checks before it have passed. The cache key is fixed at
 * construction, while the time-out, failure answers and SQL are worked out at each call.
 */
#include "core/tile_plan.hpp"

#include <utility>

#include "core/cache_keys.hpp"
#include "core/mvt_sql.hpp"
#include "core/route_timeouts.hpp"
#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

// The key is built from address_, not from the parameter, which is already moved from; this relies
// on address_ being declared before cache_key_.
TilePlan::TilePlan(TileAddress address, Layer layer, ZoomConfig zoom_config)
    : address_(std::move(address)),
      layer_(std::move(layer)),
      zoom_config_(zoom_config),
      cache_key_(tile_cache_key(address_.layer, address_.z, address_.x, address_.y)) {}

double TilePlan::timeout() const { return xyz_query_timeout(address_.z); }

std::string TilePlan::tile_name() const {
    return address_.layer + "/" + pytext::int_str(address_.z) + "/" + pytext::int_str(address_.x) + "/" +
           pytext::int_str(address_.y);
}

QueryFailureAnswers TilePlan::failures() const { return xyz_query_failures(tile_name(), address_.z); }

std::string TilePlan::sql() const {
    if (feature_cap_) return generate_mvt_sql_capped(layer_, address_.z, *feature_cap_).sql;
    return generate_mvt_sql(layer_, address_.z).sql;
}

// Works on a copy, so the plan it is called on keeps its own key and statement.
TilePlan TilePlan::capped(int feature_cap, std::string cache_key) const {
    TilePlan plan = *this;
    plan.feature_cap_ = feature_cap;
    plan.cache_key_ = std::move(cache_key);
    return plan;
}

std::optional<HttpError> check_tile_address(const TileAddress& a) {
    if (validate_tile_coords(a.z, a.x, a.y)) return std::nullopt;
    if (a.texts) return HttpError{400, invalid_tile_coords_detail((*a.texts)[0], (*a.texts)[1], (*a.texts)[2])};
    return HttpError{400, invalid_tile_coords_detail(a.z, a.x, a.y)};
}

TilePlanOrRefusal plan_tile(const TileAddress& address, const LayerRecord& record) {
    using Kind = TileRefusal::Kind;
    if (!record.known) return TileRefusal{Kind::UnknownLayer, {404, layer_not_found_detail(address.layer)}, {}};
    if (auto refusal = check_tile_address(address)) return TileRefusal{Kind::InvalidCoords, *refusal, {}};
    // Read once and passed on to fields(), so the zoom check and the layer rest on the same value.
    const double min_zoom = record.min_zoom();
    const std::optional<ZoomConfig> config = mvt_zoom_config(address.z, min_zoom);
    if (!config) return TileRefusal{Kind::NotServedAtZoom, {}, not_available_at_zoom_message(address.layer, address.z)};
    return TilePlan(address, record.fields(min_zoom), *config);
}

}  // namespace kavu::tile_gate::core
