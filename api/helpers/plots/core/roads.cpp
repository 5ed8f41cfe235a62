#include "core/roads.hpp"

namespace kavu::plan {

RoadDrawing road_drawing(std::string_view geom_type) {
    if (geom_type == "Polygon") return RoadDrawing::area;
    if (geom_type == "MultiPolygon") return RoadDrawing::each_member;
    if (geom_type == "MultiLineString") return RoadDrawing::each_line;
    if (geom_type == "LineString") return RoadDrawing::line;
    if (geom_type == "GeometryCollection") return RoadDrawing::each_member;
    return RoadDrawing::nothing;
}

}  // namespace kavu::plan
