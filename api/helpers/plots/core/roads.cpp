/*
 * Maps a geometry type name to the way its road is drawn, by exact, case-sensitive comparison; a
 * name not listed, such as "Point", gives Nothing.
 */
#include "core/roads.hpp"

namespace kavu::plots::core {

RoadDrawing road_drawing(std::string_view geom_type) {
    if (geom_type == "Polygon") return RoadDrawing::Area;
    if (geom_type == "MultiPolygon") return RoadDrawing::EachMember;
    if (geom_type == "MultiLineString") return RoadDrawing::EachLine;
    if (geom_type == "LineString") return RoadDrawing::Line;
    if (geom_type == "GeometryCollection") return RoadDrawing::EachMember;
    return RoadDrawing::Nothing;
}

}  // namespace kavu::plots::core
