// Beacon names and leg labels around a boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/beacons.hpp"

using namespace kavu::plots::core;

namespace {

// Checks the geometry of beacon names and leg labels against values worked out by hand. A name
// starts from corner_bisector, which gives a unit direction or nothing; place_beacon_name moves
// along it by name_offset_m and takes the opposite direction if that point is inside the parcel,
// as told by the callback passed in. Legs go through place_leg_label, which needs the centroid to
// pick the sides of its texts. Both turn their text to read from left to right. Distances are
// paper millimetres scaled to ground metres, so at 1:1000 one millimetre is one metre.
const VectorMath MATH{DotRule::Sequential};

// Point-in-polygon (strictly inside) for the test parcels, by ray casting.
bool strictly_inside(const std::vector<Vec2>& ring, Vec2 p) {
    bool in = false;
    // The pair j, i walks the edges, starting with the closing one from the last point to the
    // first. An empty ring never enters the loop, so it gives false.
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const Vec2 a = ring[i], b = ring[j];
        // An edge counts only if its ends lie on different sides of p's height. Level edges are
        // thereby skipped, which keeps the division from meeting a zero, and a vertex at p's
        // height is not counted twice when the boundary passes through it.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

// The unit legs (0, 1) and (1, 0) add up to (1, 1), which has length sqrt(2); normalised, both
// parts are sqrt(0.5).
TEST(CornerBisector, ConvexCornerPointsIntoTheCorner) {
    const auto b = corner_bisector({0, 20}, {0, 0}, {20, 0}, MATH);
    ASSERT_TRUE(b.has_value());
    EXPECT_DOUBLE_EQ(b->x, std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(b->y, std::sqrt(0.5));
}

// The unit legs cancel out here, so their sum has no direction. The next leg (1, 0) turned a
// quarter counter-clockwise gives (-0, 1); signbit is needed because -0.0 equals 0.0 in the line
// above it.
TEST(CornerBisector, OppositeLegsFallBackToThePerpendicular) {
    const auto b = corner_bisector({-10, 0}, {0, 0}, {10, 0}, MATH);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->x, 0.0);
    EXPECT_TRUE(std::signbit(b->x));  // -u_next.y of a leg heading east
    EXPECT_EQ(b->y, 1.0);
}

// A leg of zero length has no direction, so there is no bisector, whichever of the two neighbours
// coincides.
TEST(CornerBisector, CoincidentNeighboursGiveNone) {
    EXPECT_FALSE(corner_bisector({5, 5}, {5, 5}, {10, 0}, MATH).has_value());
    EXPECT_FALSE(corner_bisector({0, 0}, {5, 5}, {5, 5}, MATH).has_value());
    // A boundary of a single beacon: previous and next are the beacon itself.
    EXPECT_FALSE(corner_bisector({1, 1}, {1, 1}, {1, 1}, MATH).has_value());
}

struct OffsetCase {
    std::size_t length;
    double scale;
    double metres;
};

class NameOffset : public ::testing::TestWithParam<OffsetCase> {};

// The first four characters are covered by the 6 mm. Eight characters give 6 + 4 * 1.5 = 12 mm,
// which is 12 m at 1:1000 and 6 m at 1:500.
TEST_P(NameOffset, SixPaperMillimetresPlusOneAndAHalfPerExtraCharacter) {
    EXPECT_DOUBLE_EQ(name_offset_m(GetParam().length, GetParam().scale), GetParam().metres);
}

INSTANTIATE_TEST_SUITE_P(Names, NameOffset,
                         ::testing::Values(OffsetCase{0, 1000, 6}, OffsetCase{3, 1000, 6}, OffsetCase{4, 1000, 6},
                                           OffsetCase{5, 1000, 7.5}, OffsetCase{8, 1000, 12}, OffsetCase{4, 2500, 15},
                                           OffsetCase{8, 500, 6}));

struct AngleCase {
    Vec2 direction;
    double angle;
    bool reversed;
};

class UprightAngle : public ::testing::TestWithParam<AngleCase> {};

// Directions with a negative x get 180 degrees added, without wrapping the result: (-1, 0) goes
// from 180 to 360 and (-1, -1) from -135 to 45. Straight up and straight down stay at 90 and -90.
TEST_P(UprightAngle, ReadsLeftToRight) {
    const Upright u = upright_angle(GetParam().direction);
    EXPECT_DOUBLE_EQ(u.angle, GetParam().angle);
    EXPECT_EQ(u.reversed, GetParam().reversed);
}

INSTANTIATE_TEST_SUITE_P(Directions, UprightAngle,
                         ::testing::Values(AngleCase{{1, 0}, 0, false}, AngleCase{{-1, 0}, 360, true},
                                           AngleCase{{-1, -1}, 45, true}, AngleCase{{0, 1}, 90, false},
                                           AngleCase{{0, -1}, -90, false}, AngleCase{{-1, 1}, 315, true},
                                           AngleCase{{1, -1}, -45, false}));

TEST(BeaconName, ConvexCornerIsFlippedOutOfTheParcel) {
    const std::vector<Vec2> square{{0, 0}, {20, 0}, {20, 20}, {0, 20}};
    const auto b = corner_bisector({0, 20}, {0, 0}, {20, 0}, MATH);
    // Three characters at 1:1000 give 6 m along the bisector, about (4.24, 4.24). That is inside
    // the square, so the name goes to the opposite side.
    const NameLabel n = place_beacon_name({0, 0}, *b, 3, 1000, [&](Vec2 p) { return strictly_inside(square, p); });
    EXPECT_TRUE(n.flipped);
    EXPECT_DOUBLE_EQ(n.at.x, -6 * std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(n.at.y, -6 * std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(n.rotation, 45);  // -135 turned upright
    EXPECT_FALSE(strictly_inside(square, n.at));
}

TEST(BeaconName, ReentrantCornerAlreadyPointsOutside) {
    // An L: the corner at (10, 10) is re-entrant.
    const std::vector<Vec2> ell{{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
    // The legs run east and north from the corner, so the bisector points into the notch of the L,
    // which is outside the parcel, and no flip is needed.
    const auto b = corner_bisector({20, 10}, {10, 10}, {10, 20}, MATH);
    ASSERT_TRUE(b.has_value());
    const NameLabel n = place_beacon_name({10, 10}, *b, 4, 1000, [&](Vec2 p) { return strictly_inside(ell, p); });
    EXPECT_FALSE(n.flipped);
    EXPECT_DOUBLE_EQ(n.at.x, 10 + 6 * std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(n.at.y, 10 + 6 * std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(n.rotation, 45);
}

TEST(BeaconName, StraightBoundaryNameGoesOnThePerpendicularOutside) {
    // Middle beacon of the southern edge of a rectangle, beacons in
    // counter-clockwise order: the perpendicular points north, into the parcel.
    const std::vector<Vec2> rect{{0, 0}, {10, 0}, {20, 0}, {20, 10}, {0, 10}};
    const auto b = corner_bisector({0, 0}, {10, 0}, {20, 0}, MATH);
    // At 1:500 the 6 mm are 3 m. The trial point (10, 3) is inside, so the name ends at (10, -3),
    // and its downward direction keeps the rotation of -90.
    const NameLabel n = place_beacon_name({10, 0}, *b, 2, 500, [&](Vec2 p) { return strictly_inside(rect, p); });
    EXPECT_TRUE(n.flipped);
    EXPECT_EQ(n.at.x, 10);
    EXPECT_EQ(n.at.y, -3);
    EXPECT_EQ(n.rotation, -90);
}

struct LegCase {
    double length;
    double scale;
    bool labelled;
};

class LegThreshold : public ::testing::TestWithParam<LegCase> {};

// The limit is 15 * scale / 1000 metres, 3.75 at 1:250, and a leg of just that length gets no
// label. The length is filled in either way.
TEST_P(LegThreshold, LabelledOnlyWhenLongerThanFifteenPaperMillimetres) {
    const auto& p = GetParam();
    const LegLabel leg = place_leg_label({0, 0}, {p.length, 0}, {p.length / 2, 5}, p.scale, MATH);
    EXPECT_EQ(leg.labelled, p.labelled);
    EXPECT_EQ(leg.line_len, p.length);
}

INSTANTIATE_TEST_SUITE_P(Legs, LegThreshold,
                         ::testing::Values(LegCase{15.0, 1000, false}, LegCase{15.01, 1000, true},
                                           LegCase{30.0, 2000, false}, LegCase{30.01, 2000, true},
                                           LegCase{3.75, 250, false}, LegCase{4, 250, true}));

// The bearing texts stand at the quarter points, 2 mm off the leg on the side away from the
// centroid; the distance stands at the middle, 2 mm off on the centroid's side.
TEST(LegLabel, EastboundLegDegreesFirstAwayFromTheCentroid) {
    const LegLabel leg = place_leg_label({0, 0}, {40, 0}, {20, 10}, 1000, MATH);
    ASSERT_TRUE(leg.labelled);
    EXPECT_FALSE(leg.reversed);
    EXPECT_EQ(leg.rotation, 0);
    EXPECT_EQ(leg.first_text_at, (Vec2{10, -2}));
    EXPECT_EQ(leg.second_text_at, (Vec2{30, -2}));
    EXPECT_EQ(leg.distance_at, (Vec2{20, 2}));
}

TEST(LegLabel, WestboundLegIsTurnedAndSwapsItsTexts) {
    const LegLabel leg = place_leg_label({40, 0}, {0, 0}, {20, 10}, 1000, MATH);
    ASSERT_TRUE(leg.labelled);
    EXPECT_TRUE(leg.reversed);
    EXPECT_EQ(leg.rotation, 360);
    EXPECT_EQ(leg.first_text_at, (Vec2{10, -2}));   // three-quarter point
    EXPECT_EQ(leg.second_text_at, (Vec2{30, -2}));  // quarter point
    EXPECT_EQ(leg.distance_at, (Vec2{20, 2}));
}

// A vertical leg is not turned over, so the first text stays at the quarter point counted from the
// leg's start: y = 10 going north, y = 30 going south.
TEST(LegLabel, NorthAndSouthKeepTheirRotation) {
    const LegLabel north = place_leg_label({0, 0}, {0, 40}, {-10, 20}, 1000, MATH);
    EXPECT_EQ(north.rotation, 90);
    EXPECT_FALSE(north.reversed);
    EXPECT_EQ(north.first_text_at, (Vec2{2, 10}));
    const LegLabel south = place_leg_label({0, 40}, {0, 0}, {-10, 20}, 1000, MATH);
    EXPECT_EQ(south.rotation, -90);
    EXPECT_FALSE(south.reversed);
    EXPECT_EQ(south.first_text_at, (Vec2{2, 30}));
    EXPECT_EQ(south.distance_at, (Vec2{-2, 20}));
}

TEST(LegLabel, CentroidOnTheLegKeepsTheCounterClockwiseSide) {
    // Dot product exactly 0: perp stays (-u.y, u.x) = (0, 1), bearings go north.
    const LegLabel leg = place_leg_label({0, 0}, {40, 0}, {20, 0}, 1000, MATH);
    EXPECT_EQ(leg.first_text_at, (Vec2{10, 2}));
    EXPECT_EQ(leg.distance_at, (Vec2{20, -2}));
}

TEST(LegLabel, DistanceAndScheduleTexts) {
    EXPECT_EQ(leg_distance_label("12.50"), "12.50m");
    const ScheduleEntry e = schedule_entry("45", "30'", "12.50");
    EXPECT_EQ(e.bearing, "45 30'");
    EXPECT_EQ(e.distance, "12.50");
    // The space between degrees and minutes stays even when both are empty.
    EXPECT_EQ(schedule_entry("", "", "0.00").bearing, " ");
}

}  // namespace
