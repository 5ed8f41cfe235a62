// The beacon pass: a dot and a name for every beacon, then the label of the
// leg to the next beacon, or its schedule entry when it is too short.
#include "core/beacons.hpp"

#include <cmath>
#include <string>

#include "core/style.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = core::style;

namespace {

// The "geometry" entry goes through shape() and then project_geometry() before x and y are read,
// so every position in this pass is in projected coordinates. A beacon without that key raises.
core::Vec2 beacon_position(py::handle beacon) {
    py::object point = globals::project_geometry()(globals::shape()(beacon[py::str("geometry")]));
    return {as_double(point.attr("x")), as_double(point.attr("y"))};
}

// PyObject_Length signals failure with a negative value and a pending Python error, which is
// rethrown here as the C++ exception pybind11 hands back to Python.
Py_ssize_t length_of(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Python's i % n for n > 0.
Py_ssize_t wrap(Py_ssize_t i, Py_ssize_t n) { return ((i % n) + n) % n; }

// Indexes through the object's own __getitem__, so lists and tuples both work. Callers bring the
// index into range with wrap() first.
py::object item(py::handle seq, Py_ssize_t i) { return seq[py::int_(i)]; }

// A zero vector comes back as zero, because dividing by its length would put NaN into the recorded
// normals.
core::Vec2 unit(core::Vec2 v) {
    const double n = std::hypot(v.x, v.y);
    return n > 0 ? v / n : core::Vec2{};
}

// Only the recording is optional. The text object is built by the ax.text call in the argument
// list, so the label is already drawn when this returns early without a label list.
void keep(const BoundaryContext& ctx, py::object text, core::LabelRole role, core::Vec2 from, core::Vec2 to,
          core::Vec2 normal) {
    if (!ctx.labels) return;
    DrawnLabel l;
    l.text = std::move(text);
    l.role = role;
    l.from = from;
    l.to = to;
    l.normal = normal;
    ctx.labels->push_back(std::move(l));
}

// Either draws the three texts of a leg or appends one entry to `schedule`, never both. `from` and
// `to` must differ, since place_leg_label divides by the leg's length; draw_boundary ensures it by
// skipping beacons without a bisector.
void draw_leg(const BoundaryContext& ctx, py::handle beacon, py::handle next_beacon, core::Vec2 from, core::Vec2 to,
              py::list& schedule) {
    const core::LegLabel leg = core::place_leg_label(from, to, ctx.centroid, ctx.scale, vector_math());
    const core::Vec2 mid{(from.x + to.x) / 2, (from.y + to.y) / 2};
    // distance_at lies straight off the middle of the leg, so the normalised difference is the
    // leg's normal. Texts on the other side are recorded with its negative.
    const core::Vec2 inward = unit(leg.distance_at - mid);  // toward the centroid's side
    py::object get = beacon.attr("get");
    if (leg.labelled) {
        py::str deg_text = text_form(get("bearing_deg_to_next", ""));
        py::str min_text = text_form(get("bearing_min_to_next", ""));
        const int size = ctx.fontsize - 1;
        auto bearing_text = [&](core::Vec2 at, py::handle text) {
            keep(ctx,
                 ctx.ax.attr("text")(at.x, at.y, text, "fontsize"_a = size, "ha"_a = "center", "va"_a = "center",
                                     "rotation"_a = leg.rotation, "rotation_mode"_a = "anchor",
                                     "zorder"_a = style::Z_BOUNDARY_TEXT),
                 core::LabelRole::Bearing, from, to, -inward);
        };
        // The core has already swapped the places of a leg running right to
        // left, so the degrees still come first when read from the left.
        bearing_text(leg.first_text_at, deg_text);
        bearing_text(leg.second_text_at, min_text);
        // A leg without a distance falls back to the int 0, which fixed2_form turns into "0.00",
        // so the label reads "0.00m".
        const std::string d_text = core::leg_distance_label(utf8(fixed2_form(get("distance_to_next", 0))));
        keep(ctx,
             ctx.ax.attr("text")(leg.distance_at.x, leg.distance_at.y, d_text, "fontsize"_a = size, "ha"_a = "center",
                                 "va"_a = "center", "rotation"_a = leg.rotation, "rotation_mode"_a = "anchor",
                                 "fontweight"_a = "bold", "zorder"_a = style::Z_BOUNDARY_TEXT),
             core::LabelRole::Distance, from, to, inward);
        return;
    }
    py::object deg_str = get("bearing_deg_to_next", "");
    py::object min_str = get("bearing_min_to_next", "");
    py::object dist_val = get("distance_to_next", 0);
    py::object from_name = get("beacon_name", "?");
    py::object to_name = next_beacon.attr("get")("beacon_name", "?");
    const core::ScheduleEntry e =
        core::schedule_entry(utf8(text_form(deg_str)), utf8(text_form(min_str)), utf8(fixed2_form(dist_val)));
    py::dict entry;
    // The names go into the entry as the Python objects the beacons hold, while bearing and
    // distance are finished strings.
    entry["from"] = from_name;
    entry["to"] = to_name;
    entry["bearing"] = e.bearing;
    entry["distance"] = e.distance;
    // Must come before the numbering below, which uses the list's length: the first short leg
    // finds one entry and is numbered "1".
    schedule.append(entry);
    if (ctx.number_short_legs) {
        // The leg's number in the schedule, off its middle on the outer side.
        const double off = (ctx.scale / 1000) * style::LEG_NUMBER_OFFSET_MM;
        const core::Vec2 at = mid - inward * off;
        keep(
            ctx,
            ctx.ax.attr("text")(at.x, at.y, py::str(std::to_string(py::len(schedule))), "fontsize"_a = ctx.fontsize - 2,
                                "ha"_a = "center", "va"_a = "center", "fontstyle"_a = "italic",
                                "color"_a = style::LEG_NUMBER_COLOUR, "zorder"_a = style::Z_BOUNDARY_TEXT),
            core::LabelRole::LegNumber, from, to, -inward);
    }
}

}  // namespace

// Walks the beacons in order and treats them as a closed ring, so the last leg returns to the
// first beacon. `beacons` must support iteration, len() and integer indexing. The returned list
// holds the legs too short for a label, in boundary order.
py::list draw_boundary(const BoundaryContext& ctx, py::handle beacons) {
    py::list schedule;
    py::object point_type = py::reinterpret_borrow<py::object>(ctx.point_type);
    py::object contains = ctx.target_geom.attr("contains");
    // Converting through py::bool_ applies Python truth, so a result that is not a plain bool,
    // such as NumPy's, is accepted too.
    auto inside = [&](core::Vec2 p) { return py::bool_(contains(point_type(p.x, p.y))).cast<bool>(); };

    Py_ssize_t i = 0;
    for (py::handle beacon : beacons) {
        const core::Vec2 here = beacon_position(beacon);
        // With four beacons and i = 3, wrap(4, 4) gives 0 and closes the ring. A single beacon is
        // its own neighbour, so it gets no bisector.
        py::object next_beacon = item(beacons, wrap(i + 1, length_of(beacons)));
        const core::Vec2 next = beacon_position(next_beacon);

        if (ctx.draw_dots)
            ctx.ax.attr("plot")(here.x, here.y, "marker"_a = "o", "color"_a = "black",
                                "markersize"_a = style::BEACON_MARKER_SIZE, "zorder"_a = style::Z_BEACON_DOT);

        // With i = 0 and four beacons, C++ gives -1 % 4 = -1, and wrap turns it into 3, the last
        // beacon.
        py::object prev_beacon = item(beacons, wrap(i - 1, length_of(beacons)));
        const core::Vec2 prev = beacon_position(prev_beacon);

        const auto bisector = core::corner_bisector(prev, here, next, vector_math());
        // Advanced after both neighbours are fetched but before the skip below; otherwise one
        // skipped beacon would shift the neighbours of all later ones.
        ++i;
        if (!bisector) continue;  // coincides with a neighbour: a dot only

        // The length of a Python str counts characters, not UTF-8 bytes, so accented letters do
        // not push a name further out. Unlike in draw_leg, where a missing name becomes "?", the
        // key is required here.
        const Py_ssize_t text_len = length_of(beacon[py::str("beacon_name")]);
        const core::NameLabel name =
            core::place_beacon_name(here, *bisector, static_cast<std::size_t>(text_len), ctx.scale, inside);
        // A name belongs to a point, so both ends of its record are the beacon itself and the
        // normal points from the beacon to the text.
        keep(ctx,
             ctx.ax.attr("text")(name.at.x, name.at.y, beacon[py::str("beacon_name")], "fontsize"_a = ctx.fontsize,
                                 "ha"_a = "center", "va"_a = "center", "rotation"_a = name.rotation,
                                 "rotation_mode"_a = "anchor", "fontweight"_a = "bold",
                                 "zorder"_a = style::Z_BOUNDARY_TEXT),
             core::LabelRole::BeaconName, here, here, unit(name.at - here));

        draw_leg(ctx, beacon, next_beacon, here, next, schedule);
    }
    return schedule;
}

}  // namespace kavu::plots
