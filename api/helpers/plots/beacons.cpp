// The beacon pass: a dot and a name for every beacon, then the label of the
// leg to the next beacon, or its schedule entry when it is too short.
#include "core/beacons.hpp"

#include "core/style.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = plan::style;

namespace {

plan::Vec2 beacon_position(py::handle beacon) {
    py::object point = globals::project_geometry()(globals::shape()(beacon[py::str("geometry")]));
    return {as_double(point.attr("x")), as_double(point.attr("y"))};
}

Py_ssize_t length_of(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Python's i % n for n > 0.
Py_ssize_t wrap(Py_ssize_t i, Py_ssize_t n) { return ((i % n) + n) % n; }

py::object item(py::handle seq, Py_ssize_t i) { return seq[py::int_(i)]; }

void draw_leg(const BoundaryContext& ctx, py::handle beacon, py::handle next_beacon, plan::Vec2 from, plan::Vec2 to,
              py::list& schedule) {
    const plan::LegLabel leg = plan::place_leg_label(from, to, ctx.centroid, ctx.scale, vector_math());
    py::object get = beacon.attr("get");
    if (leg.labelled) {
        py::str deg_text = text_form(get("bearing_deg_to_next", ""));
        py::str min_text = text_form(get("bearing_min_to_next", ""));
        const int size = ctx.fontsize - 1;
        auto bearing_text = [&](plan::Vec2 at, py::handle text) {
            ctx.ax.attr("text")(at.x, at.y, text, "fontsize"_a = size, "ha"_a = "center", "va"_a = "center",
                                "rotation"_a = leg.rotation, "rotation_mode"_a = "anchor",
                                "zorder"_a = style::kZBoundaryText);
        };
        // The core has already swapped the places of a leg running right to
        // left, so the degrees still come first when read from the left.
        bearing_text(leg.first_text_at, deg_text);
        bearing_text(leg.second_text_at, min_text);
        const std::string d_text = plan::leg_distance_label(utf8(fixed2_form(get("distance_to_next", 0))));
        ctx.ax.attr("text")(leg.distance_at.x, leg.distance_at.y, d_text, "fontsize"_a = size, "ha"_a = "center",
                            "va"_a = "center", "rotation"_a = leg.rotation, "rotation_mode"_a = "anchor",
                            "fontweight"_a = "bold", "zorder"_a = style::kZBoundaryText);
        return;
    }
    py::object deg_str = get("bearing_deg_to_next", "");
    py::object min_str = get("bearing_min_to_next", "");
    py::object dist_val = get("distance_to_next", 0);
    py::object from_name = get("beacon_name", "?");
    py::object to_name = next_beacon.attr("get")("beacon_name", "?");
    const plan::ScheduleEntry e =
        plan::schedule_entry(utf8(text_form(deg_str)), utf8(text_form(min_str)), utf8(fixed2_form(dist_val)));
    py::dict entry;
    entry["from"] = from_name;
    entry["to"] = to_name;
    entry["bearing"] = e.bearing;
    entry["distance"] = e.distance;
    schedule.append(entry);
}

}  // namespace

py::list draw_boundary(const BoundaryContext& ctx, py::handle beacons) {
    py::list schedule;
    py::object point_type = py::reinterpret_borrow<py::object>(ctx.point_type);
    py::object contains = ctx.target_geom.attr("contains");
    auto inside = [&](plan::Vec2 p) { return py::bool_(contains(point_type(p.x, p.y))).cast<bool>(); };

    Py_ssize_t i = 0;
    for (py::handle beacon : beacons) {
        const plan::Vec2 here = beacon_position(beacon);
        py::object next_beacon = item(beacons, wrap(i + 1, length_of(beacons)));
        const plan::Vec2 next = beacon_position(next_beacon);

        ctx.ax.attr("plot")(here.x, here.y, "marker"_a = "o", "color"_a = "black",
                            "markersize"_a = style::kBeaconMarkerSize, "zorder"_a = style::kZBeaconDot);

        py::object prev_beacon = item(beacons, wrap(i - 1, length_of(beacons)));
        const plan::Vec2 prev = beacon_position(prev_beacon);

        const auto bisector = plan::corner_bisector(prev, here, next, vector_math());
        ++i;
        if (!bisector) continue;  // coincides with a neighbour: a dot only

        const Py_ssize_t text_len = length_of(beacon[py::str("beacon_name")]);
        const plan::NameLabel name =
            plan::place_beacon_name(here, *bisector, static_cast<std::size_t>(text_len), ctx.scale, inside);
        ctx.ax.attr("text")(name.at.x, name.at.y, beacon[py::str("beacon_name")], "fontsize"_a = ctx.fontsize,
                            "ha"_a = "center", "va"_a = "center", "rotation"_a = name.rotation,
                            "rotation_mode"_a = "anchor", "fontweight"_a = "bold", "zorder"_a = style::kZBoundaryText);

        draw_leg(ctx, beacon, next_beacon, here, next, schedule);
    }
    return schedule;
}

}  // namespace kavu::plots
