// The window and page of a plan.
#include <gtest/gtest.h>

#include "core/view.hpp"

using namespace kavu::plots::core;

namespace {

// Checks how bounds become a fit area, and how its centre, the paper and the scale become axis
// limits. A parcel gains 30 on each axis (40 by 30 becomes 70 by 60) and keeps the given centre,
// not the middle of its bounds.
TEST(FitArea, ParcelBoundsPlusBufferCentredOnTheCentroid) {
    const FitArea a = fit_parcel(100, 200, 140, 230, 118, 212);
    EXPECT_EQ(a.survey_w, 70);
    EXPECT_EQ(a.survey_h, 60);
    EXPECT_EQ(a.center_x, 118);
    EXPECT_EQ(a.center_y, 212);
}

TEST(FitArea, BoundingBoxUsedUnchanged) {
    const FitArea a = fit_bounding_box(0, 10, 300, 110);
    EXPECT_EQ(a.survey_w, 300);
    EXPECT_EQ(a.survey_h, 100);
    EXPECT_EQ(a.center_x, 150);
    EXPECT_EQ(a.center_y, 60);
}

// 190 mm at 1:500 is 190 * 500 / 1000 = 95 m, half of it on each side of the centre. The fit
// area's zero size does not matter.
TEST(PlanView, PageShowsScaleOverAThousandMetresPerMillimetre) {
    const PlanView v = plan_view({0, 0, 500, 1000}, 190, 160, 500);
    EXPECT_EQ(v.view_w_m, 95);
    EXPECT_EQ(v.view_h_m, 80);
    EXPECT_EQ(v.xlim_lo, 500 - 47.5);
    EXPECT_EQ(v.xlim_hi, 500 + 47.5);
    EXPECT_EQ(v.ylim_lo, 960);
    EXPECT_EQ(v.ylim_hi, 1040);
    EXPECT_EQ(v.fig_w_in, 190 / 25.4);
    EXPECT_EQ(v.fig_h_in, 160 / 25.4);
}

// Only the name offset grows with the scale; the area text stays 0.75 below.
TEST(ParcelLabels, NameTwoPaperMillimetresUpAreaFixedBelow) {
    EXPECT_EQ(parcel_name_y(100, 1000), 102);
    EXPECT_EQ(parcel_name_y(100, 2500), 105);
    EXPECT_EQ(parcel_area_y(100), 99.25);
}

}  // namespace
