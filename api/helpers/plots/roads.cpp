// The road layer: every road clipped to the view and drawn by geometry type.
#include "core/roads.hpp"

#include "core/style.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = plan::style;

namespace {

// Takes one line geometry with its own coordinate arrays, so multi-part geometries have to be
// split before they get here.
void stroke(py::handle ax, py::handle line) {
    py::object xy = line.attr("xy");
    ax.attr("plot")(xy[py::int_(0)], xy[py::int_(1)], "color"_a = style::kRoadLineColour,
                    "linewidth"_a = style::kRoadLineWidth, "alpha"_a = style::kRoadLineAlpha,
                    "zorder"_a = style::kZRoadFill);
}

// Chooses the drawing by geometry type and calls itself for the members of a mixed collection, so
// nested collections are unpacked to any depth.
void plot_road_element(py::handle ax, py::handle geom) {
    const std::string geom_type = utf8(py::str(geom.attr("geom_type")));
    switch (plan::road_drawing(geom_type)) {
        case plan::RoadDrawing::area: {
            py::object xy = geom.attr("exterior").attr("xy");
            py::object x = xy[py::int_(0)];
            py::object y = xy[py::int_(1)];
            // The fill has zero line width because the border is drawn by the separate plot call
            // below, which gives it its own colour and z-order.
            ax.attr("fill")(x, y, "color"_a = style::kRoadFillColour, "linewidth"_a = 0,
                            "zorder"_a = style::kZRoadFill);
            ax.attr("plot")(x, y, "color"_a = style::kRoadOutlineColour, "linewidth"_a = style::kRoadOutlineWidth,
                            "zorder"_a = style::kZRoadOutline);
            break;
        }
        case plan::RoadDrawing::each_member:
            for (py::handle member : geom.attr("geoms")) plot_road_element(ax, member);
            break;
        case plan::RoadDrawing::each_line:
            // These members are stroked directly, without asking for their type again.
            for (py::handle line : geom.attr("geoms")) stroke(ax, line);
            break;
        case plan::RoadDrawing::line:
            stroke(ax, geom);
            break;
        case plan::RoadDrawing::nothing:
            break;
    }
}

}  // namespace

void draw_roads(py::handle ax, py::handle road_geoms, py::handle viewport_poly) {
    for (py::handle r_geom : road_geoms) {
        // The type is read after clipping because clipping can change it: a LineString that leaves
        // the view and re-enters it comes back as a MultiLineString.
        py::object clipped = r_geom.attr("intersection")(viewport_poly);
        // A road wholly outside the view clips to an empty geometry, which has nothing to draw.
        if (py::bool_(clipped.attr("is_empty"))) continue;
        plot_road_element(ax, clipped);
    }
}

}  // namespace kavu::plots
