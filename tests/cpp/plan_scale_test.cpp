// Scale selection and the label size that follows from the scale.
#include <gtest/gtest.h>

#include "core/scale.hpp"

using namespace kavu::plots::core;

namespace {

// Checks how a survey extent and a paper size lead to a scale, and how the scale sets the label
// size. The table runs recommended_scale from end to end, while later tests give required_scale
// and scale_for_requirement values right at a boundary. The expected requirements equal 1000 times
// the extent over 98 percent of the paper side: 4655 on 190 gives 4655000 / 186.2 = 25000.
struct ScaleCase {
    double w, h, max_w, max_h;
    double expected;  // the denominator
};

class RecommendedScale : public ::testing::TestWithParam<ScaleCase> {};

// A Thousands choice stores the number of thousands, so 27 stands for 1:27000, while the other
// kinds are read as the denominator itself.
double denominator(const ScaleChoice& c) { return c.kind == ScaleChoice::Kind::Thousands ? c.value * 1000 : c.value; }

TEST_P(RecommendedScale, PicksTheFirstStandardScaleThatFits) {
    const auto& p = GetParam();
    const ScaleChoice c = recommended_scale(p.w, p.h, p.max_w, p.max_h);
    // ASSERT ends the case here, so the denominator is read only from a choice that has a scale.
    ASSERT_NE(c.kind, ScaleChoice::Kind::ZeroPaper);
    EXPECT_EQ(denominator(c), p.expected);
}

// There is no tolerance: a need of 250.00000000000003 already moves on to 500, while exactly 25000
// stays. A zero or negative extent gives 1000 whatever the paper.
INSTANTIATE_TEST_SUITE_P(Extents, RecommendedScale,
                         ::testing::Values(ScaleCase{30, 30, 190, 250, 250},    // needs 161.1
                                           ScaleCase{100, 80, 190, 250, 1000},  // needs 537.06, the width governs
                                           ScaleCase{100, 80, 190, 160, 1000},
                                           ScaleCase{1000, 500, 190, 160, 7500},    // needs 5370.57
                                           ScaleCase{4655, 100, 190, 250, 25000},   // needs exactly 25000.0
                                           ScaleCase{5000, 1000, 190, 250, 27000},  // needs 26852.85
                                           ScaleCase{46.55, 10, 190, 250, 500},     // needs 250.00000000000003
                                           ScaleCase{0, 50, 190, 250, 1000}, ScaleCase{50, 0, 190, 250, 1000},
                                           ScaleCase{-5, 50, 190, 250, 1000}, ScaleCase{50, -5, 0, 0, 1000},
                                           ScaleCase{186.2, 10, 190, 250, 1500}));  // needs 1000.0000000000001

TEST(RequiredScale, FloatingPointResultsOfTheFormula) {
    EXPECT_EQ(required_scale(46.55, 190), 250.00000000000003);
    EXPECT_EQ(required_scale(4655, 190), 25000.0);
    EXPECT_NEAR(required_scale(30, 190), 161.11, 0.01);
}

TEST(RecommendedScale, TieBetweenWidthAndHeightTakesTheWidth) {
    const ScaleChoice c = scale_for_requirement(600.0, 600.0);
    EXPECT_EQ(c.value, 1000);
}

// The first need is the next double above 25000, so it rounds up to 26 thousands. Exactly 30000
// stays at 30, here with the second requirement governing.
TEST(RecommendedScale, BeyondTheTableTheNextThousand) {
    const ScaleChoice c = scale_for_requirement(25000.000000000004, 1.0);
    EXPECT_EQ(c.kind, ScaleChoice::Kind::Thousands);
    EXPECT_EQ(c.value, 26);
    EXPECT_EQ(scale_for_requirement(1.0, 30000.0).value, 30);
}

TEST(RecommendedScale, ZeroPaperIsReportedNotDivided) {
    EXPECT_EQ(recommended_scale(10, 10, 0, 250).kind, ScaleChoice::Kind::ZeroPaper);
    EXPECT_EQ(recommended_scale(10, 10, 190, 0).kind, ScaleChoice::Kind::ZeroPaper);
    // The fallback comes before any division.
    EXPECT_EQ(recommended_scale(0, 10, 0, 0).kind, ScaleChoice::Kind::Standard);
}

// Each limit belongs to the smaller size: 1999 still gets 10, and 2000 gets 9.
TEST(LabelFontSize, StepsDownAtTwoAndFiveThousand) {
    EXPECT_EQ(label_font_size(250), 10);
    EXPECT_EQ(label_font_size(1999), 10);
    EXPECT_EQ(label_font_size(2000), 9);
    EXPECT_EQ(label_font_size(4999), 9);
    EXPECT_EQ(label_font_size(5000), 8);
    EXPECT_EQ(label_font_size(27000), 8);
}

}  // namespace
