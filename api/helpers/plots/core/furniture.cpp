/*
 * Computes the geometry and label texts of the north arrow and the scale bar without drawing
 * anything. scale_bar_step picks a round ground length from the plan scale alone, and
 * scale_bar_layout fits four such steps into the lower right of the view. The bar's length follows
 * the plan scale, while its height and margins follow the size of the view.
 */
#include "core/furniture.hpp"

#include <array>
#include <cmath>

#include "pytext/pytext.hpp"

namespace kavu::plan {

NorthArrow north_arrow_layout(double x, double y, double size) {
    NorthArrow a;
    a.x = x;
    a.tail_y = y;
    a.head_y = y + size;
    a.letter_y = y + size + 0.01;
    return a;
}

ScaleBarStep scale_bar_step(double scale) {
    constexpr double target_paper_mm = 50;
    constexpr std::array<int, 8> nice_steps{1, 2, 5, 10, 20, 25, 50, 100};

    ScaleBarStep s;
    // At scale 1000 the target is 50 m, a quarter is 12.5, and 10 is the nearest candidate. At
    // scale 1200 the quarter is 15, a tie between 10 and 20 that stays at 10.
    const double target_world_m = (target_paper_mm * scale) / 1000;
    s.approx_step = target_world_m / 4;

    // min(nice_steps, key=...) keeps the first of equal keys; a NaN key never
    // compares less, so a NaN step stays at the first candidate.
    int best = nice_steps[0];
    double best_key = std::fabs(best - s.approx_step);
    for (std::size_t i = 1; i < nice_steps.size(); ++i) {
        const double key = std::fabs(nice_steps[i] - s.approx_step);
        if (key < best_key) {
            best = nice_steps[i];
            best_key = key;
        }
    }
    s.step = best;
    // Replaces the candidate chosen above. At scale 20000 the quarter is 250, and 2.5 rounds to
    // the even 2, so the step is 200.
    if (s.approx_step > 100) {
        s.rounded_to_hundreds = true;
        s.hundreds = pytext::round_half_even(s.approx_step / 100);
        s.step = s.hundreds * 100;
    }
    return s;
}

ScaleBar scale_bar_layout(double scale, double xlim_lo, double xlim_hi, double ylim_lo, double ylim_hi) {
    constexpr int num_steps_left = 2;
    constexpr int num_steps_right = 2;
    constexpr int total_steps = num_steps_left + num_steps_right;

    ScaleBar bar;
    bar.step = scale_bar_step(scale);
    const double step = bar.step.step;
    bar.total_len_m = total_steps * step;

    const double view_w = xlim_hi - xlim_lo;
    const double view_h = ylim_hi - ylim_lo;
    const double margin_x = view_w * 0.05;
    const double margin_y = view_h * 0.02;
    const double end_x = xlim_hi - margin_x;
    // The bar is anchored at its right end, so a longer step moves its start to the left.
    const double start_x = end_x - bar.total_len_m;
    const double start_y = ylim_lo + margin_y;
    const double bar_height = view_h * 0.015;

    bar.outline = {start_x, start_y, bar.total_len_m, bar_height};

    for (int i = 0; i < total_steps; ++i) {
        BarSegment seg;
        // Segments 0 and 2 are filled; the other two carry only a divider.
        if (i % 2 == 0) seg.black = Rect{start_x + i * step, start_y, step, bar_height};
        const double div_x = start_x + (i + 1) * step;
        seg.divider = {div_x, start_y, div_x, start_y + bar_height};
        bar.segments.push_back(seg);
    }

    const double tick_h = bar_height * 0.5;
    const double top = start_y + bar_height;
    const double label_y = top + tick_h * 1.2;
    // Four segments have five boundaries, hence the inclusive end.
    for (int i = 0; i <= total_steps; ++i) {
        BarTick t;
        const double tick_x = start_x + i * step;
        t.tick = {tick_x, top, tick_x, top + tick_h};
        const int val_idx = i - num_steps_left;
        // k runs 2, 1, 0, 1, 2 from left to right, so a step of 10 is labelled 20, 10, 0, 10, 20.
        const int k = val_idx < 0 ? -val_idx : val_idx;
        // |val_idx * step|, exact for any size: the hundreds are integral
        // doubles and doubling one is exact.
        std::string text;
        if (k == 0) {
            text = "0";
        } else if (bar.step.rounded_to_hundreds) {
            const double h = k * bar.step.hundreds;
            // Appending the zeros as text avoids a multiplication by 100 that could round: two
            // steps of 2 hundreds give "4" and then "400". The zero check prevents "000".
            text = h == 0.0 ? "0" : pytext::integral_str(h) + "00";
        } else {
            // The step is one of the whole-number candidates here, as integral_str requires.
            text = pytext::integral_str(k * step);
        }
        t.label = {tick_x, label_y, std::move(text)};
        bar.ticks.push_back(std::move(t));
    }

    const double end_tick_x = start_x + total_steps * step;
    bar.unit = {end_tick_x + view_w * 0.01, label_y, "m"};
    return bar;
}

}  // namespace kavu::plan
