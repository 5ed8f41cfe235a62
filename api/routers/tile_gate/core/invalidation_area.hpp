// The area form of the invalidation endpoint: a bounding box given as query
// parameters (minx, miny, maxx, maxy and srid, as the bounding-box route
// takes them) names the part of one layer whose cached entries are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/tile_cover.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {

inline constexpr std::string_view AREA_INCOMPLETE_DETAIL =
    "An area needs all of minx, miny, maxx and maxy (or none of them)";
inline constexpr std::string_view AREA_FOR_ALL_DETAIL = "An area invalidates one layer: 'all' takes none";
inline constexpr std::string_view AREA_NOT_A_NUMBER_DETAIL = "Area coordinates must be finite numbers";

// The four corners as given; nullopt for a parameter left out.
struct AreaQuery {
    std::optional<double> minx, miny, maxx, maxy;
    std::int64_t srid = 4326;

    bool given() const { return minx || miny || maxx || maxy; }
};

// The box in EPSG:3857, or the 400 to answer, first failure wins:
//   some corner given, not all       AREA_INCOMPLETE_DETAIL
//   srid neither 4326 nor 3857       BBOX_UNSUPPORTED_SRID_DETAIL
//   a corner NaN or infinite         AREA_NOT_A_NUMBER_DETAIL
//   4326: longitude outside [-180, 180]  BBOX_INVALID_LONGITUDE_DETAIL
//         latitude outside [-90, 90]     BBOX_INVALID_LATITUDE_DETAIL
// Corners may come in any order. Unlike the tile route no size is refused:
// a large area costs SCANs of whole zooms, not a large tile.
std::variant<Extent3857, HttpError> invalidation_area(const AreaQuery& query);

}  // namespace kavu::tile_gate::core
