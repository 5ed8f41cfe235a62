// How a road geometry, already clipped to the view, is drawn.
#pragma once

#include <string_view>

namespace kavu::plan {

enum class RoadDrawing {
    area,         // "Polygon": outer ring filled and outlined
    each_member,  // "MultiPolygon", "GeometryCollection": every member in turn
    each_line,    // "MultiLineString": one stroke per member line
    line,         // "LineString": one stroke
    nothing,      // points, multi-points, rings and anything else
};

// Decided by the geometry's type name alone.
RoadDrawing road_drawing(std::string_view geom_type);

}  // namespace kavu::plan
