// Plan arithmetic that must come out exactly as numpy's and the math module's.
#include <gtest/gtest.h>

#include <cmath>

#include "core/vector_math.hpp"

using namespace kavu::plan;

namespace {

TEST(DotRule, ProbeTellsTheRulesApart) {
    const double x = dot_rule_probe_x();
    for (DotRule rule : {DotRule::sequential, DotRule::fused_second, DotRule::fused_first}) {
        const VectorMath vm{rule};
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
    EXPECT_EQ(fused.norm({3.0, 4.0}), 5.0);
    EXPECT_EQ(plain.norm({3.0, 4.0}), 5.0);
}

TEST(Degrees, MatchMathDegreesOfAtan2) {
    EXPECT_EQ(degrees_atan2(0.0, 1.0), 0.0);
    EXPECT_EQ(degrees_atan2(1.0, 0.0), 90.0);
    EXPECT_EQ(degrees_atan2(0.0, -1.0), 180.0);
    EXPECT_EQ(degrees_atan2(-1.0, -1.0), -135.0);
    // math.degrees(math.atan2(1, 1)) in CPython
    EXPECT_EQ(degrees_atan2(1.0, 1.0), 45.0);
}

}  // namespace
