// Labels that collide, measured as matplotlib renders them and moved to the
// places the core finds free.
//
// Each text is measured unturned (its rotation set to 0 for the measurement
// and restored, which leaves its drawing untouched), so the core sees the
// exact rectangle the text covers once turned about its anchor.
#include <cmath>

#include "core/style.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = core::style;

namespace {

// Reads items 0 and 1 through Python indexing, so a tuple and a numpy row both work and a third
// coordinate is ignored.
core::Vec2 xy_of(py::handle pair) { return {as_double(pair[py::int_(0)]), as_double(pair[py::int_(1)])}; }

// Applies a matplotlib transform to one point; the result is in page pixels only if the transform
// given leads to the page.
core::Vec2 to_page(py::handle transform, core::Vec2 p) {
    return xy_of(transform.attr("transform")(py::make_tuple(p.x, p.y)));
}

// The extent is stored relative to the anchor and without rotation, so a label can be moved or
// turned by changing only the anchor or the angle.
core::LabelBox measure(py::handle text, py::handle renderer) {
    core::LabelBox box;
    py::object transform = text.attr("get_transform")();
    box.anchor = to_page(transform, xy_of(text.attr("get_position")()));
    py::object rotation = text.attr("get_rotation")();
    box.rotation = as_double(rotation);
    py::object extent;
    if (box.rotation != 0) {
        text.attr("set_rotation")(0);
        extent = text.attr("get_window_extent")(renderer);
        // The original Python object goes back, not the converted double, so the text keeps
        // exactly the value it had.
        text.attr("set_rotation")(rotation);
    } else {
        extent = text.attr("get_window_extent")(renderer);
    }
    // With the anchor at (100, 50) and a window extent from (90, 50) to (130, 62), this gives
    // {-10, 0, 30, 12}.
    box.extent = {as_double(extent.attr("x0")) - box.anchor.x, as_double(extent.attr("y0")) - box.anchor.y,
                  as_double(extent.attr("x1")) - box.anchor.x, as_double(extent.attr("y1")) - box.anchor.y};
    return box;
}

// Identity, as Python's "is": two texts with equal content remain different labels.
bool same_object(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// Where a leader line meets the rectangle of its text: on the ray from the
// text's anchor toward the beacon.
core::Vec2 leader_end(const core::LabelBox& box, core::Vec2 beacon) {
    const double r = box.rotation * M_PI / 180.0;
    const core::Vec2 d = beacon - box.anchor;
    // The direction to the beacon, turned back by the text's rotation into the frame where the
    // rectangle's sides are parallel to the axes.
    const core::Vec2 local{d.x * std::cos(r) + d.y * std::sin(r), -d.x * std::sin(r) + d.y * std::cos(r)};
    const double hx = (box.extent.x1 - box.extent.x0) / 2, hy = (box.extent.y1 - box.extent.y0) / 2;
    // Starting at 1 keeps the end from passing the beacon, and the zero tests avoid a division by
    // zero. For an unturned 40 by 10 box and a beacon 100 right and 10 up, t is min(1, 20/100,
    // 5/10) = 0.2, so the end lies 20 right and 2 up.
    double t = 1.0;
    if (local.x != 0) t = std::min(t, hx / std::fabs(local.x));
    if (local.y != 0) t = std::min(t, hy / std::fabs(local.y));
    return box.anchor + d * t;
}

}  // namespace

// Measures every visible text in page pixels, lets the core place them all together, then writes
// the changes back to the matplotlib texts. The axes limits and the other texts must be final
// before the call, since positions are measured here once. Returns how many texts moved; hidden
// ones are not counted.
std::size_t settle_labels(py::handle fig, py::handle ax, py::handle renderer, const std::vector<DrawnLabel>& drawn,
                          py::handle parcel) {
    py::object data_to_page = ax.attr("transData");
    py::object px_per_inch = fig.attr("dpi");
    const double px_per_mm = as_double(px_per_inch) / 25.4;

    // Both lists grow in step, drawn labels first, so one index serves labels, texts and, below
    // drawn.size(), drawn as well.
    std::vector<core::Label> labels;
    std::vector<py::object> texts;
    for (const DrawnLabel& d : drawn) {
        core::Label l;
        l.box = measure(d.text, renderer);
        l.role = d.role;
        l.from = to_page(data_to_page, d.from);
        l.to = to_page(data_to_page, d.to);
        l.normal = d.normal;  // the page keeps directions: one scale, y up
        if (d.refuge) l.refuge = to_page(data_to_page, *d.refuge);
        l.px_per_mm = px_per_mm;
        labels.push_back(l);
        texts.push_back(d.text);
    }
    // Every other text on the axes (the north letter and arrow, the scale
    // bar's figures) stands where it is.
    for (py::handle t : ax.attr("texts")) {
        // The axes list the drawn labels too; without this test each would enter twice and collide
        // with itself.
        bool known = false;
        for (const DrawnLabel& d : drawn) known = known || same_object(d.text, t);
        if (known || !truthy(t.attr("get_visible")())) continue;
        core::Label l;
        l.box = measure(t, renderer);
        l.role = core::LabelRole::Furniture;
        l.avoids_boundary = false;
        l.px_per_mm = px_per_mm;
        labels.push_back(l);
        texts.push_back(py::reinterpret_borrow<py::object>(t));
    }

    std::vector<core::Edge> edges;
    std::vector<core::Ring> rings(1);
    {
        std::vector<core::Vec2>& ring = rings.front();
        py::object coords = parcel.attr("exterior").attr("coords");
        for (py::handle xy : coords) ring.push_back(to_page(data_to_page, xy_of(xy)));
        // Shapely repeats the first point at the end of a ring, so consecutive pairs cover the
        // closing side as well: a square has five points and gives four edges. Writing i + 1 <
        // size also keeps an empty ring from underflowing.
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) edges.push_back({ring[i], ring[i + 1]});
    }
    py::object bbox = ax.attr("bbox");
    const core::PageBounds page{as_double(bbox.attr("x0")), as_double(bbox.attr("y0")), as_double(bbox.attr("x1")),
                                as_double(bbox.attr("y1"))};

    const std::vector<core::Placement> placed = core::resolve_collisions(labels, edges, page, rings);
    // The inverse does not follow later changes of the axes, so the limits must stay fixed during
    // the loop.
    py::object page_to_data = data_to_page.attr("inverted")();
    std::size_t moved = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const core::Placement& p = placed[i];
        if (p.hidden) {
            texts[i].attr("set_visible")(false);
            continue;
        }
        if (!p.moved) continue;
        ++moved;
        // The way back uses the text's own transform, the one measure used, because a text need
        // not be placed in data coordinates.
        py::object transform = texts[i].attr("get_transform")();
        const core::Vec2 at =
            xy_of(transform.attr("inverted")().attr("transform")(py::make_tuple(p.box.anchor.x, p.box.anchor.y)));
        texts[i].attr("set_position")(py::make_tuple(at.x, at.y));
        if (p.box.rotation != labels[i].box.rotation) {
            // In this mode matplotlib aligns the unturned text first and then turns it about its
            // anchor, which is how the core's rectangle turns.
            texts[i].attr("set_rotation_mode")("anchor");
            texts[i].attr("set_rotation")(p.box.rotation);
        }
        // The line is plotted in data coordinates: the beacon is still known in them, while the
        // end at the text is computed on the page and converted. Only drawn labels have a beacon,
        // so a leader needs an index below drawn.size().
        if (p.leader) {
            const core::Vec2 end = xy_of(page_to_data.attr("transform")(
                py::make_tuple(leader_end(p.box, labels[i].from).x, leader_end(p.box, labels[i].from).y)));
            py::list xs, ys;
            xs.append(drawn[i].from.x);
            xs.append(end.x);
            ys.append(drawn[i].from.y);
            ys.append(end.y);
            ax.attr("plot")(xs, ys, "color"_a = "black", "linewidth"_a = style::LEADER_WIDTH,
                            "zorder"_a = style::Z_BEACON_DOT);
        }
    }
    return moved;
}

}  // namespace kavu::plots
