// One XYZ tile request worked out once: from the layer's record and the
// typed tile address to either the refusal or the plan (zoom configuration,
// cache key, TTL, statement time-out, failure answers), with the tile
// statement itself built only when the plan is carried out on a cache miss.
//
// The route, the composite tile and the fast lane each convert z, x and y
// once, at their edge, into a TileAddress and plan from it; nothing past the
// plan reads the request's values again. A request the fast lane hands on
// comes to the route with the lane's plan, which the route carries out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/catalogue.hpp"
#include "core/query_failure.hpp"
#include "core/tile_request.hpp"
#include "core/zoom_policy.hpp"

namespace kavu::tile_gate::core {

// A tile address as its caller converted it.
struct TileAddress {
    std::string layer;
    std::int64_t z = 0, x = 0, y = 0;
    // The caller's own texts of z, x and y when the numbers cannot show them
    // as given (a value outside int64, clamped; an int subclass such as bool),
    // for the 400's detail; absent: the numbers' own texts.
    std::optional<std::array<std::string, 3>> texts;

    bool operator==(const TileAddress&) const = default;
};

// The catalogue's record of the address's layer as the plan reads it:
// whether there is one, and the two readings of it, each made only when the
// plan gets that far (the zoom range once the coordinates pass, the fields
// once the layer is served at z). A reader's exception passes through.
struct LayerRecord {
    bool known = false;
    std::function<double()> min_zoom;
    std::function<Layer(double min_zoom)> fields;
};

// Why a tile is not made, first one wins.
struct TileRefusal {
    enum class Kind {
        UnknownLayer,    // 404 layer_not_found_detail
        InvalidCoords,   // 400 invalid_tile_coords_detail
        NotServedAtZoom  // not an error: logged, and the tile is empty (204)
    };
    Kind kind = Kind::UnknownLayer;
    HttpError error;     // the 404 or 400 to raise; empty for NotServedAtZoom
    std::string reason;  // NotServedAtZoom: "Layer {layer} not available at zoom level {z}"
};

class TilePlan {
public:
    TilePlan(TileAddress address, Layer layer, ZoomConfig zoom_config);

    const TileAddress& address() const { return address_; }
    const ZoomConfig& zoom_config() const { return zoom_config_; }
    int cache_ttl() const { return zoom_config_.cache_ttl; }
    // "{layer}:{z}:{x}:{y}" (tile_cache_key)
    const std::string& cache_key() const { return cache_key_; }
    // This plan with the tile's features capped at `feature_cap` and cached
    // under `cache_key` instead (a composite tile's share of the layer).
    TilePlan capped(int feature_cap, std::string cache_key) const;
    // Seconds for the tile statement (xyz_query_timeout(z)).
    double timeout() const;
    // "{layer}/{z}/{x}/{y}", the name the log lines give the tile.
    std::string tile_name() const;
    // The answers to a failed tile statement (xyz_query_failures).
    QueryFailureAnswers failures() const;
    // The tile statement (generate_mvt_sql of the layer at z), built now.
    std::string sql() const;

private:
    TileAddress address_;
    Layer layer_;
    std::optional<int> feature_cap_;  // the statement's LIMIT capped further (capped())
    ZoomConfig zoom_config_;
    std::string cache_key_;
};

using TilePlanOrRefusal = std::variant<TilePlan, TileRefusal>;

// The 400 of an address outside the pyramid (validate_tile_coords), else
// nullopt.
std::optional<HttpError> check_tile_address(const TileAddress& address);

// The plan of `address` on `record`: 404 for an unknown layer, then 400 for
// coordinates outside the pyramid, then NotServedAtZoom below the layer's
// minimum zoom, else the plan.
TilePlanOrRefusal plan_tile(const TileAddress& address, const LayerRecord& record);

}  // namespace kavu::tile_gate::core
