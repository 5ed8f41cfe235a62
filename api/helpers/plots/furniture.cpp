// add_north_arrow and add_scale_bar: the map furniture drawn onto an axes.
#include "core/furniture.hpp"

#include <cmath>

#include "core/style.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = plan::style;

// The position is in axes fractions, so the arrow keeps its place on the page whatever ground the
// axes show. The caller's own Python objects are passed on to matplotlib; their double values
// serve only the layout.
void add_north_arrow(py::object ax, py::object loc, py::object size) {
    py::object arrow_x = loc[py::int_(0)];
    py::object arrow_y = loc[py::int_(1)];
    const plan::NorthArrow a = plan::north_arrow_layout(as_double(arrow_x), as_double(arrow_y), as_double(size));

    ax.attr("text")(arrow_x, a.letter_y, "N", "transform"_a = ax.attr("transAxes"), "ha"_a = "center",
                    "va"_a = "bottom", "fontsize"_a = style::kNorthFontSize, "fontweight"_a = "bold",
                    "zorder"_a = style::kZNorthArrow);

    py::dict arrowprops;
    arrowprops["facecolor"] = "black";
    arrowprops["width"] = 3;
    arrowprops["headwidth"] = 10;
    arrowprops["headlength"] = 12;
    // With an empty text only the arrow is drawn, from `xytext` at its tail to `xy` at its tip. No
    // text coordinates are given, so matplotlib applies `xycoords` to both ends.
    ax.attr("annotate")("", "xy"_a = py::make_tuple(arrow_x, a.head_y), "xytext"_a = py::make_tuple(arrow_x, arrow_y),
                        "arrowprops"_a = arrowprops, "xycoords"_a = "axes fraction", "zorder"_a = style::kZNorthArrow);
}

namespace {

// The plot call wants the x values and the y values as separate sequences, not as points.
py::list pair(double a, double b) {
    py::list l;
    l.append(a);
    l.append(b);
    return l;
}

void draw_line(py::handle ax, const plan::Segment& s, int zorder) {
    ax.attr("plot")(pair(s.x0, s.x1), pair(s.y0, s.y1), "color"_a = "black", "linewidth"_a = 1, "zorder"_a = zorder);
}

void draw_bold_text(py::handle ax, const plan::TextAt& t, const char* ha) {
    ax.attr("text")(t.x, t.y, t.text, "ha"_a = ha, "va"_a = "bottom", "fontsize"_a = style::kBarFontSize,
                    "fontweight"_a = "bold", "zorder"_a = style::kZBarText);
}

}  // namespace

// The bar is placed from the axes' current limits, so these must be set before the call.
void add_scale_bar(py::object ax, py::object scale, py::object /*position: accepted, not used*/) {
    const double scale_value = as_double(scale);
    const plan::ScaleBarStep step = plan::scale_bar_step(scale_value);
    // The step and the bar length are Python ints, as round() and the table
    // give them; round() raises for an infinite quarter.
    py::object step_int;
    // The step is either a count of hundreds, where 3 becomes 300, or a plain number. Multiplying
    // as Python ints cannot overflow.
    if (step.rounded_to_hundreds) {
        py::object hundreds = int_from_integral(step.hundreds);
        step_int = py::reinterpret_steal<py::object>(PyNumber_Multiply(hundreds.ptr(), py::int_(100).ptr()));
    } else {
        step_int = int_from_integral(step.step);
    }
    // A failed multiplication yields null with the Python error already set, and stealing the
    // reference does not raise it.
    if (!step_int) throw py::error_already_set();
    // The outline spans four steps, so a step of 50 gives a bar of 200.
    py::object total_len = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(4).ptr(), step_int.ptr()));
    if (!total_len) throw py::error_already_set();

    // Both limits are read before anything is drawn, so every part of the bar is laid out from the
    // same window.
    py::object xlim = ax.attr("get_xlim")();
    py::object ylim = ax.attr("get_ylim")();
    const plan::ScaleBar bar =
        plan::scale_bar_layout(scale_value, as_double(xlim[py::int_(0)]), as_double(xlim[py::int_(1)]),
                               as_double(ylim[py::int_(0)]), as_double(ylim[py::int_(1)]));

    py::object patches = globals::patches();
    py::object rectangle = patches.attr("Rectangle");
    py::object rect_main =
        rectangle(py::make_tuple(bar.outline.x, bar.outline.y), total_len, bar.outline.height, "linewidth"_a = 1,
                  "edgecolor"_a = "black", "facecolor"_a = "white", "zorder"_a = style::kZBarOutline);
    ax.attr("add_patch")(rect_main);

    for (const plan::BarSegment& seg : bar.segments) {
        // `black` may be empty, so it is tested before use; the divider is drawn either way.
        if (seg.black) {
            py::object rect_blk = rectangle(py::make_tuple(seg.black->x, seg.black->y), step_int, seg.black->height,
                                            "linewidth"_a = 0, "facecolor"_a = "black", "zorder"_a = style::kZBarBlack);
            ax.attr("add_patch")(rect_blk);
        }
        draw_line(ax, seg.divider, style::kZBarLines);
    }
    for (const plan::BarTick& tick : bar.ticks) {
        draw_line(ax, tick.tick, style::kZBarLines);
        draw_bold_text(ax, tick.label, "center");
    }
    draw_bold_text(ax, bar.unit, "left");
}

}  // namespace kavu::plots
