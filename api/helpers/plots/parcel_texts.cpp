// The parcel's own texts: its name and its area.
#include "core/label_anchor.hpp"
#include "core/style.hpp"
#include "core/view.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = core::style;

namespace {

core::Ring ring_of(const py::handle& ring) {
    core::Ring out;
    for (py::handle xy : ring.attr("coords")) out.push_back({as_double(xy[py::int_(0)]), as_double(xy[py::int_(1)])});
    return out;
}

// The polygon's exterior, then its holes.
std::vector<core::Ring> parcel_rings(const py::handle& polygon) {
    std::vector<core::Ring> rings{ring_of(polygon.attr("exterior"))};
    for (py::handle hole : polygon.attr("interiors")) rings.push_back(ring_of(hole));
    return rings;
}

}  // namespace

void draw_parcel_texts(py::handle ax, py::handle parcel_record, py::handle target_geom, py::handle centroid,
                       double scale, int fontsize, std::vector<DrawnLabel>& labels) {
    const double centroid_x = as_double(centroid.attr("x"));
    const double centroid_y = as_double(centroid.attr("y"));
    const std::vector<core::Ring> rings = parcel_rings(target_geom);

    // The name and area sit at the centroid, or inside the parcel when the
    // centroid lies outside it (a concave parcel).
    py::object label_x = centroid.attr("x");
    double label_y = centroid_y;
    if (auto anchor = core::label_anchor_off_centroid(rings, {centroid_x, centroid_y})) {
        label_x = py::float_(anchor->x);
        label_y = anchor->y;
    }
    py::object name =
        ax.attr("text")(label_x, core::parcel_name_y(label_y, scale), str_form(parcel_record[py::str("name")]),
                        "fontsize"_a = fontsize + 2, "fontweight"_a = "bold", "ha"_a = "center", "va"_a = "bottom",
                        "zorder"_a = style::Z_PARCEL_TEXT);
    py::object area_val = parcel_record.attr("get")("area", 0);
    py::object area = ax.attr("text")(label_x, core::parcel_area_y(label_y),
                                      utf8(text_form(area_val)) + style::AREA_UNIT, "fontsize"_a = fontsize - 2,
                                      "ha"_a = "center", "va"_a = "top", "zorder"_a = style::Z_PARCEL_TEXT);

    // Where both go when they collide: the point of the parcel farthest
    // from its boundary.
    const core::Vec2 pole = core::pole_of_inaccessibility(rings, core::label_precision(rings));
    DrawnLabel n;
    n.text = name;
    n.role = core::LabelRole::ParcelName;
    n.from = n.to = pole;
    n.refuge = core::Vec2{pole.x, core::parcel_name_y(pole.y, scale)};
    labels.push_back(n);
    DrawnLabel a;
    a.text = area;
    a.role = core::LabelRole::ParcelArea;
    a.from = a.to = pole;
    a.refuge = core::Vec2{pole.x, core::parcel_area_y(pole.y)};
    labels.push_back(a);
}

}  // namespace kavu::plots
