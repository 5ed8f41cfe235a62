// Texts and arithmetic that must come out exactly as the interpreter's.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/numbers.hpp"

using namespace kavu::plan;

namespace {

// Checks that number texts, rounding, dot products and angles agree with Python to the last digit.
// The two text tables work alike: a case struct holds input and expected text, a fixture class
// carries it, and one TEST_P body runs once for each row, so a new case is just a new row. The
// other tests call their helpers directly. Doubles are compared with EXPECT_EQ and no tolerance,
// because a difference in the last bit already counts as a mismatch.
struct ReprCase {
    double value;
    const char* text;
};

class FloatRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(FloatRepr, MatchesPythonRepr) { EXPECT_EQ(python_float_repr(GetParam().value), GetParam().text); }

// Expected texts are repr() of the same values under CPython.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatRepr,
    ::testing::Values(ReprCase{1.0, "1.0"}, ReprCase{0.1, "0.1"}, ReprCase{0.0001, "0.0001"},
                      ReprCase{0.00001, "1e-05"}, ReprCase{1e16, "1e+16"},
                      ReprCase{1234567890123456.0, "1234567890123456.0"},
                      ReprCase{12345678901234567.0, "1.2345678901234568e+16"}, ReprCase{-0.0, "-0.0"},
                      ReprCase{0.0, "0.0"}, ReprCase{1.5e300, "1.5e+300"}, ReprCase{5e-324, "5e-324"},
                      ReprCase{1234.5678, "1234.5678"}, ReprCase{100.0, "100.0"},
                      ReprCase{9.999999999999999e15, "1e+16"}, ReprCase{123456.789, "123456.789"},
                      ReprCase{0.30000000000000004, "0.30000000000000004"}, ReprCase{1e22, "1e+22"},
                      ReprCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      ReprCase{-2.5, "-2.5"}, ReprCase{250.00000000000003, "250.00000000000003"},
                      ReprCase{std::numeric_limits<double>::infinity(), "inf"},
                      ReprCase{-std::numeric_limits<double>::infinity(), "-inf"},
                      ReprCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                      ReprCase{-std::numeric_limits<double>::quiet_NaN(), "nan"}));

// The precision is the count of digits after the point, kept even when they are zeros: 12.5 with 2
// gives "12.50". With 0 the point goes too, so 3.5 gives "4".
struct FixedCase {
    double value;
    int precision;
    const char* text;
};

class FloatFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FloatFixed, MatchesPythonFormat) {
    EXPECT_EQ(python_format_fixed(GetParam().value, GetParam().precision), GetParam().text);
}

// format(value, ".2f") / ".0f": rounded from the exact binary value, so 2.675
// (really 2.67499...) goes down and exact halves go to the even neighbour.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatFixed,
    ::testing::Values(FixedCase{12.5, 2, "12.50"}, FixedCase{0.125, 2, "0.12"}, FixedCase{0.375, 2, "0.38"},
                      FixedCase{2.675, 2, "2.67"}, FixedCase{1.005, 2, "1.00"}, FixedCase{0.005, 2, "0.01"},
                      FixedCase{-0.001, 2, "-0.00"}, FixedCase{0.0, 2, "0.00"}, FixedCase{1e20, 2, "100000000000000000000.00"},
                      FixedCase{2.5, 0, "2"}, FixedCase{3.5, 0, "4"}, FixedCase{-0.001, 0, "-0"},
                      FixedCase{std::numeric_limits<double>::infinity(), 2, "inf"},
                      FixedCase{-std::numeric_limits<double>::infinity(), 2, "-inf"},
                      FixedCase{-std::numeric_limits<double>::quiet_NaN(), 2, "nan"}));

// 1e300 has 301 integral digits, and the point with two decimals adds 3. The nearest double is not
// a round power of ten, so its exact digits go on with 525 near the head and end in 160; padding a
// 17-digit text with zeros would fail here.
TEST(FloatFixed, HugeValueHasEveryIntegralDigit) {
    const std::string text = python_format_fixed(1e300, 2);
    EXPECT_EQ(text.size(), 301u + 3u);
    EXPECT_EQ(text.substr(0, 20), "10000000000000000525");
    EXPECT_EQ(text.substr(text.size() - 6), "160.00");
}

// Adding 0.5 and taking the floor would turn 2.5 into 3, while the even neighbour is 2.
// 2.5000000000000004 is the next double above 2.5, so it is no longer a tie and goes up.
TEST(PythonRound, HalvesGoToEven) {
    EXPECT_EQ(python_round(2.5), 2.0);
    EXPECT_EQ(python_round(7.5), 8.0);
    EXPECT_EQ(python_round(-2.5), -2.0);
    EXPECT_EQ(python_round(3.125), 3.0);
    EXPECT_EQ(python_round(2.5000000000000004), 3.0);
    EXPECT_TRUE(std::isinf(python_round(std::numeric_limits<double>::infinity())));
}

// An integer has no negative zero, so -0.0 loses its sign. 1e20 is already beyond the 64-bit
// range, so the digits cannot come from a cast to a 64-bit integer.
TEST(IntegralText, ExactForAnySize) {
    EXPECT_EQ(python_integral_str(0.0), "0");
    EXPECT_EQ(python_integral_str(-0.0), "0");
    EXPECT_EQ(python_integral_str(40.0), "40");
    EXPECT_EQ(python_integral_str(1e20), "100000000000000000000");
    EXPECT_EQ(python_integral_str(1e30), "1000000000000000019884624838656");
}

TEST(DotRule, ProbeTellsTheRulesApart) {
    const double x = dot_rule_probe_x();
    for (DotRule rule : {DotRule::sequential, DotRule::fused_second, DotRule::fused_first}) {
        const VectorMath vm{rule};
        // In exact arithmetic the two products cancel, so the result holds nothing but rounding
        // error: zero when both products are rounded, otherwise a remainder whose sign tells which
        // of them stayed exact.
        EXPECT_EQ(dot_rule_from_probe(vm.dot({x, x}, {x, -x})), rule);
    }
}

TEST(DotRule, FusedSecondKeepsTheLowBitsOfTheSecondProduct) {
    // 3 * (1 + 2**-52)**2 style inputs where rounding the second product loses a bit.
    const double a = 1.0 + std::ldexp(1.0, -30);
    const VectorMath plain{DotRule::sequential};
    const VectorMath fused{DotRule::fused_second};
    EXPECT_EQ(plain.dot({0.0, a}, {0.0, a}), a * a);
    EXPECT_EQ(fused.dot({0.0, a}, {0.0, a}), std::fma(a, a, 0.0));
    // 9, 16 and 25 are exact doubles, so both rules must reach exactly 5.
    EXPECT_EQ(fused.norm({3.0, 4.0}), 5.0);
    EXPECT_EQ(plain.norm({3.0, 4.0}), 5.0);
}

// The first argument is y and the second x, as in atan2: (1, 0) points straight up and gives 90.
// The sign follows y, so (-1, -1) is -135 and not 225.
TEST(Degrees, MatchMathDegreesOfAtan2) {
    EXPECT_EQ(degrees_atan2(0.0, 1.0), 0.0);
    EXPECT_EQ(degrees_atan2(1.0, 0.0), 90.0);
    EXPECT_EQ(degrees_atan2(0.0, -1.0), 180.0);
    EXPECT_EQ(degrees_atan2(-1.0, -1.0), -135.0);
    // math.degrees(math.atan2(1, 1)) in CPython
    EXPECT_EQ(degrees_atan2(1.0, 1.0), 45.0);
}

}  // namespace
