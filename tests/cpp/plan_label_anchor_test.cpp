// Where a parcel's name and area go: at the centroid when it is inside the
// parcel, else at the pole of inaccessibility.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/label_anchor.hpp"

namespace kavu::plan {
namespace {

// A U open to the north: legs 10 m wide, the bar 12 m high, the slot 20 m wide.
const Ring kU = {{0, 0}, {40, 0}, {40, 40}, {30, 40}, {30, 12}, {10, 12}, {10, 40}, {0, 40}};
// An L: the foot 60 x 10, the upright 10 x 60.
const Ring kL = {{0, 0}, {60, 0}, {60, 10}, {10, 10}, {10, 60}, {0, 60}, {0, 0}};
const Ring kSquare = {{0, 0}, {20, 0}, {20, 20}, {0, 20}};
const Ring kHole = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};

TEST(LabelAnchorInside, EdgesAndHolesAreOutside) {
    struct Case {
        std::vector<Ring> rings;
        Vec2 p;
        bool inside;
    };
    const Case cases[] = {
        {{kSquare}, {10, 10}, true},  {{kSquare}, {20, 10}, false}, {{kSquare}, {0, 0}, false},
        {{kSquare}, {25, 10}, false}, {{kSquare, kHole}, {10, 10}, false}, {{kSquare, kHole}, {2, 10}, true},
        {{kU}, {20, 20}, false},      {{kU}, {20, 6}, true},        {{kL}, {20, 20}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(strictly_inside(c.rings, c.p), c.inside) << c.p.x << "," << c.p.y;
}

TEST(LabelAnchorDistance, SignedByTheSide) {
    EXPECT_DOUBLE_EQ(signed_boundary_distance({kSquare}, {10, 10}), 10);
    EXPECT_DOUBLE_EQ(signed_boundary_distance({kSquare}, {23, 10}), -3);
    EXPECT_DOUBLE_EQ(signed_boundary_distance({kSquare, kHole}, {10, 10}), -5);
}

TEST(LabelAnchorCentroid, InsideKeepsTheCentroid) {
    EXPECT_FALSE(label_anchor_off_centroid({kSquare}, {10, 10}).has_value());
    // concave but with its centroid inside: still the centroid
    const Ring notched = {{0, 0}, {40, 0}, {40, 40}, {25, 40}, {25, 35}, {15, 35}, {15, 40}, {0, 40}};
    EXPECT_FALSE(label_anchor_off_centroid({notched}, {20, 19.5}).has_value());
    EXPECT_FALSE(label_anchor_off_centroid({}, {0, 0}).has_value());
}

// The best clearance over a 0.05 m grid of the bounds: what the search must reach.
double grid_best_clearance(const std::vector<Ring>& rings, double size) {
    double best = -1e9;
    for (double x = 0; x <= size; x += 0.05)
        for (double y = 0; y <= size; y += 0.05) best = std::max(best, signed_boundary_distance(rings, {x, y}));
    return best;
}

TEST(LabelAnchorPole, ConcaveParcelsGetTheirRoomiestInsidePoint) {
    struct Case {
        const char* name;
        std::vector<Ring> rings;
        Vec2 centroid;
        double size;  // the bounds are [0, size] on both axes
    };
    const Case cases[] = {
        {"U", {kU}, {20, 15.6}, 40},
        {"L", {kL}, {17.4, 17.4}, 60},
        {"square with hole", {kSquare, kHole}, {10, 10}, 20},
    };
    for (const Case& c : cases) {
        const std::optional<Vec2> anchor = label_anchor_off_centroid(c.rings, c.centroid);
        ASSERT_TRUE(anchor.has_value()) << c.name;
        EXPECT_TRUE(strictly_inside(c.rings, *anchor)) << c.name;
        EXPECT_GE(signed_boundary_distance(c.rings, *anchor),
                  grid_best_clearance(c.rings, c.size) - label_precision(c.rings))
            << c.name;
    }
}

TEST(LabelAnchorPole, DegenerateBoundsGiveTheirCorner) {
    const Ring flat = {{3, 1}, {9, 1}, {5, 1}};
    EXPECT_TRUE(pole_of_inaccessibility({flat}, 0.1) == (Vec2{3, 1}));
}

}  // namespace
}  // namespace kavu::plan
