// North arrow and scale bar layout.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/furniture.hpp"

using namespace kavu::plots::core;

namespace {

// Checks the scale bar and north arrow as plain layout numbers, without drawing anything.
// scale_bar_layout takes the scale and the limits of the view, picks a round step length and
// places four segments of that length, with ticks, labels and a unit text, against the right edge.
// The step cases test the choice of length over many scales; the later tests fix the positions as
// fractions of the view. Most comparisons are exact, so a change in the order of the arithmetic
// can break them.
struct StepCase {
    double scale;
    double approx_step;
    double step;
    double total_len;
};

class ScaleBarSteps : public ::testing::TestWithParam<StepCase> {};

// The step aimed at is 12.5 mm on paper, that is scale / 80: 1:1000 gives 12.5 m, for which 10 is
// chosen. The bar is four steps long, here 40 m.
TEST_P(ScaleBarSteps, StepAndLengthForTheScale) {
    const auto& p = GetParam();
    const ScaleBar bar = scale_bar_layout(p.scale, 0, 1000, 0, 800);
    EXPECT_EQ(bar.step.approx_step, p.approx_step);
    EXPECT_EQ(bar.step.step, p.step);
    EXPECT_EQ(bar.total_len_m, p.total_len);
}

// The standard scales, then the tie and rounding cases.
INSTANTIATE_TEST_SUITE_P(Scales, ScaleBarSteps,
                         ::testing::Values(StepCase{250, 3.125, 2, 8}, StepCase{500, 6.25, 5, 20},
                                           StepCase{1000, 12.5, 10, 40}, StepCase{1500, 18.75, 20, 80},
                                           StepCase{2000, 25, 25, 100}, StepCase{2500, 31.25, 25, 100},
                                           StepCase{5000, 62.5, 50, 200}, StepCase{7500, 93.75, 100, 400},
                                           StepCase{10000, 125, 100, 400}, StepCase{20000, 250, 200, 800},
                                           StepCase{25000, 312.5, 300, 1200},
                                           StepCase{1200, 15, 10, 40},  // equally far from 10 and 20: the first wins
                                           StepCase{60000, 750, 800, 3200},  // 7.5 rounds to even 8
                                           StepCase{27000, 337.5, 300, 1200}));

std::vector<std::string> labels(const ScaleBar& bar) {
    std::vector<std::string> out;
    for (const auto& t : bar.ticks) out.push_back(t.label.text);
    return out;
}

// Four segments have five ticks, and the labels count outwards from the middle one. White segments
// are those without a black rectangle.
TEST(ScaleBar, AtOneThousandFourTenMetreSegmentsBlackWhite) {
    const ScaleBar bar = scale_bar_layout(1000, 0, 190, 0, 160);
    EXPECT_EQ(labels(bar), (std::vector<std::string>{"20", "10", "0", "10", "20"}));
    ASSERT_EQ(bar.segments.size(), 4u);
    EXPECT_TRUE(bar.segments[0].black.has_value());
    EXPECT_FALSE(bar.segments[1].black.has_value());
    EXPECT_TRUE(bar.segments[2].black.has_value());
    EXPECT_FALSE(bar.segments[3].black.has_value());

    // The margins are shares of the view: 5% of the width at the right and 2% of the height at the
    // bottom, with a bar 1.5% of the height tall. Here the bar runs from x = 140.5 to 180.5,
    // starts at y = 3.2 and is 2.4 high.
    const double end_x = 190 - 190 * 0.05;
    const double start_x = end_x - 40;
    const double start_y = 160 * 0.02;
    const double h = 160 * 0.015;
    EXPECT_EQ(bar.outline.x, start_x);
    EXPECT_EQ(bar.outline.y, start_y);
    EXPECT_EQ(bar.outline.width, 40);
    EXPECT_EQ(bar.outline.height, h);
    EXPECT_EQ(bar.segments[2].black->x, start_x + 20);
    EXPECT_EQ(bar.segments[2].black->width, 10);
    // The divider of the last segment stands on the bar's right end.
    EXPECT_EQ(bar.segments[3].divider.x0, start_x + 40);
    EXPECT_EQ(bar.segments[3].divider.y1, start_y + h);
    // Ticks stand on the top edge, half the bar high; labels above them.
    EXPECT_EQ(bar.ticks[4].tick.x0, start_x + 40);
    EXPECT_EQ(bar.ticks[4].tick.y0, start_y + h);
    EXPECT_EQ(bar.ticks[4].tick.y1, start_y + h + h * 0.5);
    EXPECT_EQ(bar.ticks[0].label.y, start_y + h + h * 0.5 * 1.2);
    EXPECT_EQ(bar.unit.text, "m");
    // The unit stands past the right end by 1% of the view's width: 180.5 + 1.9 = 182.4.
    EXPECT_EQ(bar.unit.x, start_x + 4 * 10 + 190 * 0.01);
    EXPECT_EQ(bar.unit.y, bar.ticks[0].label.y);
}

TEST(ScaleBar, LabelsAtTheSmallestScale) {
    EXPECT_EQ(labels(scale_bar_layout(250, 0, 47.5, 0, 40)), (std::vector<std::string>{"4", "2", "0", "2", "4"}));
}

TEST(ScaleBar, LabelsWhenTheStepIsRoundedToHundreds) {
    EXPECT_EQ(labels(scale_bar_layout(60000, 0, 11400, 0, 9600)),
              (std::vector<std::string>{"1600", "800", "0", "800", "1600"}));
    // Far beyond any page: still the exact integer text.
    const ScaleBar huge = scale_bar_layout(8e22, 0, 1, 0, 1);
    EXPECT_EQ(huge.ticks[3].label.text, "1000000000000000000000");
    EXPECT_EQ(huge.ticks[0].label.text, "2000000000000000000000");
}

TEST(ScaleBar, RightEndIsFivePercentInWhateverTheLength) {
    for (double scale : {250.0, 1000.0, 25000.0}) {
        const ScaleBar bar = scale_bar_layout(scale, 100, 290, -50, 110);
        EXPECT_EQ(bar.outline.x + bar.outline.width, 290 - 190 * 0.05) << scale;
    }
    // A bar longer than the view starts left of the left limit.
    const ScaleBar long_bar = scale_bar_layout(25000, 0, 190, 0, 160);
    EXPECT_LT(long_bar.outline.x, 0);
}

// Comparisons with NaN are false, so no later candidate can count as nearer than the first.
TEST(ScaleBar, NanScaleKeepsTheFirstCandidate) {
    const ScaleBarStep s = scale_bar_step(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(s.step, 1);
    EXPECT_FALSE(s.rounded_to_hundreds);
}

TEST(NorthArrow, TailHeadAndLetter) {
    const NorthArrow d = north_arrow_layout(0.85, 0.85, 0.1);
    EXPECT_EQ(d.x, 0.85);
    EXPECT_EQ(d.tail_y, 0.85);
    EXPECT_EQ(d.head_y, 0.85 + 0.1);
    EXPECT_EQ(d.letter_y, 0.85 + 0.1 + 0.01);
    // 0.8 + 0.05 need not be the same double as the literal 0.85, hence the tolerant comparison
    // here.
    const NorthArrow small = north_arrow_layout(0.1, 0.8, 0.05);
    EXPECT_DOUBLE_EQ(small.head_y, 0.85);
    EXPECT_DOUBLE_EQ(small.letter_y, 0.86);
}

}  // namespace
