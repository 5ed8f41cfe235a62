/*
 * Turns ground extents in metres and paper limits in millimetres into a scale denominator, and a
 * denominator into a label size. The whole rule handles extents without size and zero paper first,
 * so the divisions after it have nonzero divisors.
 */
#include "core/scale.hpp"

#include <algorithm>
#include <cmath>

namespace kavu::plan {

double required_scale(double extent_m, double paper_mm) { return (extent_m * 1000) / (paper_mm * kUsablePaper); }

ScaleChoice scale_for_requirement(double scale_w, double scale_h) {
    const double needed = scale_h > scale_w ? scale_h : scale_w;
    // 100 m on 200 mm of paper needs 100000 / 196 = 510.2, so 500 is passed over and 1000 taken.
    for (int s : kStandardScales)
        if (s >= needed) return {ScaleChoice::Kind::standard, static_cast<double>(s)};
    return {ScaleChoice::Kind::thousands, std::ceil(needed / 1000)};
}

ScaleChoice recommended_scale(double survey_width_m, double survey_height_m, double max_width_mm,
                              double max_height_mm) {
    if (survey_width_m <= 0) return {ScaleChoice::Kind::standard, kFallbackScale};
    if (survey_height_m <= 0) return {ScaleChoice::Kind::standard, kFallbackScale};
    if (max_width_mm * kUsablePaper == 0 || max_height_mm * kUsablePaper == 0)
        return {ScaleChoice::Kind::zero_paper, 0.0};
    return scale_for_requirement(required_scale(survey_width_m, max_width_mm),
                                 required_scale(survey_height_m, max_height_mm));
}

int label_font_size(double scale) {
    constexpr int base = 10;
    const int adjust = scale < 2000 ? 0 : (scale < 5000 ? 1 : 2);
    return std::max(base - adjust, 6);
}

}  // namespace kavu::plan
