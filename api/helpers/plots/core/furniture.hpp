// Map furniture: the north arrow and the scale bar, laid out in the numbers
// the drawing layer hands straight to the axes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavu::plan {

// North arrow in axes fraction: tail at (x, y), head `size` above it, the
// letter's bottom edge 0.01 above the head.
struct NorthArrow {
    double x = 0.0;
    double tail_y = 0.0;
    double head_y = 0.0;
    double letter_y = 0.0;
};

NorthArrow north_arrow_layout(double x, double y, double size);

// The step of the scale bar for a plan scale: the candidate of
// 1, 2, 5, 10, 20, 25, 50, 100 nearest to a quarter of 50 paper millimetres on
// the ground (the smaller one on a tie), or that quarter rounded to hundreds
// (halves to even) when it exceeds 100.
struct ScaleBarStep {
    double approx_step = 0.0;  // (50 * scale / 1000) / 4
    double step = 0.0;         // integral; not finite only when `hundreds` is
    bool rounded_to_hundreds = false;
    double hundreds = 0.0;  // round(approx_step / 100), when rounded_to_hundreds
};

ScaleBarStep scale_bar_step(double scale);

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

struct Segment {  // a line from (x0, y0) to (x1, y1)
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

struct TextAt {
    double x = 0.0;
    double y = 0.0;
    std::string text;
};

// One of the four segments, in drawing order: its black fill (every other
// segment, from the left) and the divider at its right end.
struct BarSegment {
    std::optional<Rect> black;
    Segment divider;
};

// One of the five ticks, left to right, with its distance label.
struct BarTick {
    Segment tick;
    TextAt label;
};

struct ScaleBar {
    ScaleBarStep step;
    double total_len_m = 0.0;
    Rect outline;
    std::vector<BarSegment> segments;
    std::vector<BarTick> ticks;
    TextAt unit;
};

// The bar in data metres for the view (xlim, ylim): right end 5 % of the view
// width in from the right edge, bottom 2 % of the view height up, height
// 1.5 % of the view height; labels count outwards from the middle tick "0".
// Precondition: the step is finite (see scale_bar_step).
ScaleBar scale_bar_layout(double scale, double xlim_lo, double xlim_hi, double ylim_lo, double ylim_hi);

}  // namespace kavu::plan
