// How a road geometry, already clipped to the view, is drawn.
#pragma once

#include <string_view>

namespace kavu::plots::core {

enum class RoadDrawing {
    Area,        // "Polygon": outer ring filled and outlined
    EachMember,  // "MultiPolygon", "GeometryCollection": every member in turn
    EachLine,    // "MultiLineString": one stroke per member line
    Line,        // "LineString": one stroke
    Nothing,     // points, multi-points, rings and anything else
};

// Decided by the geometry's type name alone.
RoadDrawing road_drawing(std::string_view geom_type);

}  // namespace kavu::plots::core
