// Choice of the plan scale and the label sizes that depend on it.
#pragma once

#include <array>

namespace kavu::plan {

// Denominators of the standard plan scales, ascending.
inline constexpr std::array<int, 11> kStandardScales{250, 500, 1000, 1500, 2000, 2500, 5000, 7500, 10000, 20000, 25000};

// Scale given to an extent without a positive width and height.
inline constexpr int kFallbackScale = 1000;

// Share of each paper limit that the drawing may use.
inline constexpr double kUsablePaper = 0.98;

struct ScaleChoice {
    enum class Kind {
        standard,    // `value` is the denominator (a standard scale or the fallback)
        thousands,   // the denominator is `value` * 1000, `value` = ceil(required / 1000)
        zero_paper,  // a paper limit is zero: the division by it is undefined
    };
    Kind kind = Kind::standard;
    double value = 0.0;
};

// Ground millimetres per usable paper millimetre along one side:
// (extent_m * 1000) / (paper_mm * 0.98).
double required_scale(double extent_m, double paper_mm);

// The smallest standard scale not below the larger requirement (the width's
// on a tie); beyond the table the next multiple of 1000. Plain floating-point
// comparisons, no tolerance: 250.00000000000003 needs 500.
ScaleChoice scale_for_requirement(double scale_w, double scale_h);

// The whole rule: the fallback for a width or height <= 0, else the scale
// for what the extent requires on the usable paper.
ScaleChoice recommended_scale(double survey_width_m, double survey_height_m, double max_width_mm, double max_height_mm);

// Base font size of the beacon and leg labels: 10 below 1:2000, 9 below
// 1:5000, 8 from 1:5000 on (never below 6).
int label_font_size(double scale);

}  // namespace kavu::plan
