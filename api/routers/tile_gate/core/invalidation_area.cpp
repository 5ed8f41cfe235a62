/*
 * Checks the corners and srid of an area query and returns either its box in EPSG:3857 or the 400
 * of the first check that fails. The order matters: the corners are read only once all four are
 * known to be present.
 */
#include "core/invalidation_area.hpp"

#include <cmath>

#include "core/bbox.hpp"

namespace kavu::tile_gate::core {

std::variant<Extent3857, HttpError> invalidation_area(const AreaQuery& q) {
    if (!q.minx || !q.miny || !q.maxx || !q.maxy) return HttpError{400, std::string(AREA_INCOMPLETE_DETAIL)};
    if (q.srid != 4326 && q.srid != 3857) return HttpError{400, std::string(BBOX_UNSUPPORTED_SRID_DETAIL)};
    const double minx = *q.minx, miny = *q.miny, maxx = *q.maxx, maxy = *q.maxy;
    // NaN fails every range comparison, so within would blame it on longitude or latitude; tested
    // here first, it gets its own text.
    if (!std::isfinite(minx) || !std::isfinite(miny) || !std::isfinite(maxx) || !std::isfinite(maxy))
        return HttpError{400, std::string(AREA_NOT_A_NUMBER_DETAIL)};
    if (q.srid == 3857) return Extent3857{minx, miny, maxx, maxy};
    auto within = [](double v, double bound) { return v >= -bound && v <= bound; };
    if (!within(minx, 180) || !within(maxx, 180)) return HttpError{400, std::string(BBOX_INVALID_LONGITUDE_DETAIL)};
    if (!within(miny, 90) || !within(maxy, 90)) return HttpError{400, std::string(BBOX_INVALID_LATITUDE_DETAIL)};
    return extent_from_wgs84(minx, miny, maxx, maxy);
}

}  // namespace kavu::tile_gate::core
