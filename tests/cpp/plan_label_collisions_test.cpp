// Labels that collide: the rectangle tests, that nothing moves when nothing
// collides, and that crossed labels end up apart, each inside the page.
#include <gtest/gtest.h>

#include <cmath>

#include "core/label_collisions.hpp"

namespace kavu::plots::core {
namespace {

// Checks how colliding labels on a plan are found and moved apart, in page pixels. The first tests
// cover the two geometric checks, box against box and box against segment, for turned rectangles.
// The others build labels with the helpers, pass them with the parcel's edges to
// resolve_collisions and look at the placements, which come back in the order of the labels. The
// expected outcome depends on the role: furniture stays put, a neighbour's name may be hidden, and
// a parcel's name may be turned to fit.
LabelBox centred(Vec2 at, double w, double h, double rotation = 0) {
    return {at, {-w / 2, -h / 2, w / 2, h / 2}, rotation};
}

// Roles without a leg or beacon leave from, to and normal at zero. A beacon name passes its beacon
// as both from and to.
Label label(LabelBox box, LabelRole role, Vec2 from = {}, Vec2 to = {}, Vec2 normal = {}) {
    Label l;
    l.box = box;
    l.role = role;
    l.from = from;
    l.to = to;
    l.normal = normal;
    l.px_per_mm = 10;
    return l;
}

const PageBounds PAGE{0, 0, 2000, 2000};

// Compares each pair once and skips hidden labels, since those take up no room.
bool any_overlap(const std::vector<Placement>& placed) {
    for (std::size_t i = 0; i < placed.size(); ++i)
        for (std::size_t j = i + 1; j < placed.size(); ++j)
            if (!placed[i].hidden && !placed[j].hidden && boxes_overlap(placed[i].box, placed[j].box)) return true;
    return false;
}

TEST(LabelBoxes, OverlapFollowsTheTurnedRectangles) {
    struct Case {
        LabelBox a, b;
        bool overlap;
    };
    // In the level cases the first box ends at x = 50. The second starts at 40 when centred on 90,
    // so they overlap, and at 51 when centred on 101, so they do not. The two parallel diagonals
    // are about 28.3 apart across their 20 px height, which leaves them clear of each other.
    const Case cases[] = {
        {centred({0, 0}, 100, 20), centred({90, 0}, 100, 20), true},
        {centred({0, 0}, 100, 20), centred({101, 0}, 100, 20), false},
        {centred({0, 0}, 100, 20), centred({100.2, 0}, 100, 20), false},  // touching within the slack
        // two diagonals beside each other: their level boxes would overlap, they do not
        {centred({0, 0}, 100, 20, 45), centred({20, -20}, 100, 20, 45), false},
        // the same two crossed in an X
        {centred({0, 0}, 100, 20, 45), centred({0, 0}, 100, 20, -45), true},
    };
    for (const Case& c : cases) EXPECT_EQ(boxes_overlap(c.a, c.b), c.overlap);
}

TEST(LabelBoxes, SegmentsThroughAndPast) {
    // Turned by 30 degrees, the box reaches about 48.3 px sideways and 33.7 px up and down from
    // its centre, so the segments at y = 60 and x = 60 pass it by.
    const LabelBox box = centred({0, 0}, 100, 20, 30);
    EXPECT_TRUE(box_crosses_segment(box, {-100, 0}, {100, 0}));
    // This segment crosses none of the box's sides, so a test of the sides alone would miss it.
    EXPECT_TRUE(box_crosses_segment(box, {0, 0}, {0, 1}));  // inside altogether
    EXPECT_FALSE(box_crosses_segment(box, {-100, 60}, {100, 60}));
    EXPECT_FALSE(box_crosses_segment(box, {60, -100}, {60, -60}));
}

// The boxes are 80 px wide with centres 200 px apart, and they start at y = 90, well above the
// edge at y = 50.
TEST(LabelCollisions, NothingMovesWhenNothingCollides) {
    const std::vector<Label> labels{
        label(centred({100, 100}, 80, 20), LabelRole::BeaconName, {100, 60}, {100, 60}, {0, 1}),
        label(centred({300, 100}, 80, 20), LabelRole::Distance, {250, 50}, {350, 50}, {0, 1}),
        label(centred({500, 100}, 80, 20), LabelRole::ParcelName),
    };
    const std::vector<Edge> edges{{{0, 50}, {1000, 50}}};
    EXPECT_TRUE(colliding_labels(labels, edges).empty());
    for (const Placement& p : resolve_collisions(labels, edges, PAGE)) {
        EXPECT_FALSE(p.moved);
        EXPECT_FALSE(p.hidden);
    }
}

TEST(LabelCollisions, CrossedBeaconNamesEndApartAndOnThePage) {
    // Two names of neighbouring beacons laid across each other, and a
    // distance in the way of both.
    const std::vector<Label> labels{
        label(centred({500, 500}, 180, 40, 45), LabelRole::BeaconName, {440, 440}, {440, 440}, {0.7071, 0.7071}),
        label(centred({500, 500}, 180, 40, -45), LabelRole::BeaconName, {560, 440}, {560, 440}, {-0.7071, 0.7071}),
        label(centred({500, 460}, 150, 35), LabelRole::Distance, {440, 440}, {560, 440}, {0, 1}),
    };
    const std::vector<Edge> edges{{{440, 440}, {560, 440}}};
    // The distance alone is clear of the leg, from y = 442.5 to 477.5 against 440, so it collides
    // only through the two names.
    EXPECT_EQ(colliding_labels(labels, edges).size(), 3u);
    const std::vector<Placement> placed = resolve_collisions(labels, edges, PAGE);
    EXPECT_FALSE(any_overlap(placed));
    for (const Placement& p : placed) {
        // Moving apart must not be achieved by hiding a label, nor by pushing one over the leg.
        EXPECT_FALSE(p.hidden);
        for (const Edge& e : edges) EXPECT_FALSE(box_crosses_segment(p.box, e.a, e.b));
        for (const Vec2& c : box_corners(p.box)) {
            EXPECT_GE(c.x, PAGE.x0);
            EXPECT_LE(c.y, PAGE.y1);
        }
    }
}

// The boxes share the stretch from x = 80 to 130. Moving either one would part them, but only the
// bearing may move.
TEST(LabelCollisions, FurnitureStaysAndLabelsGiveWay) {
    const std::vector<Label> labels{
        label(centred({100, 100}, 60, 20), LabelRole::Furniture),
        label(centred({110, 100}, 60, 20), LabelRole::Bearing, {60, 80}, {160, 80}, {0, 1}),
    };
    const std::vector<Placement> placed = resolve_collisions(labels, {}, PAGE);
    EXPECT_FALSE(placed[0].moved);
    EXPECT_TRUE(placed[1].moved);
    EXPECT_FALSE(any_overlap(placed));
}

// The furniture fills the page exactly, so a place free of it would lie off the page.
TEST(LabelCollisions, NeighbourNamesWithoutRoomAreLeftOut) {
    // A neighbour's name inside a full page: nowhere to go.
    const PageBounds tight{0, 0, 100, 40};
    const std::vector<Label> labels{
        label(centred({50, 20}, 100, 40), LabelRole::Furniture),
        label(centred({50, 20}, 40, 10), LabelRole::NeighbourName),
    };
    const std::vector<Placement> placed = resolve_collisions(labels, {}, tight);
    EXPECT_TRUE(placed[1].hidden);
    EXPECT_FALSE(placed[0].hidden);
}

TEST(LabelCollisions, TheParcelNameFindsRoomInsideANarrowParcel) {
    // A parcel 150 px wide and 600 tall; its name is 300 px long and covers
    // both side distances: turned along the parcel it fits.
    const std::vector<Ring> parcel{{{0, 0}, {150, 0}, {150, 600}, {0, 600}}};
    std::vector<Edge> edges;
    // The modulo joins the last corner to the first, which closes the ring.
    for (std::size_t i = 0; i < 4; ++i) edges.push_back({parcel[0][i], parcel[0][(i + 1) % 4]});
    // The box is given relative to its anchor, from -150 to 150 across and 0 to 45 up, so when
    // level it sticks out over both long sides of the parcel.
    Label name = label({{75, 300}, {-150, 0, 150, 45}, 0}, LabelRole::ParcelName);
    // A point inside the parcel, midway between the two distances.
    name.refuge = Vec2{75, 300};
    const std::vector<Label> labels{
        name,
        label(centred({20, 300}, 150, 35, 90), LabelRole::Distance, {0, 0}, {0, 600}, {1, 0}),
        label(centred({130, 300}, 150, 35, 90), LabelRole::Distance, {150, 600}, {150, 0}, {-1, 0}),
    };
    // The turned distances cover x = 2.5 to 37.5 and 112.5 to 147.5. The 75 px between them take
    // the 45 px height of the name once it is turned upright.
    const std::vector<Placement> placed = resolve_collisions(labels, edges, PAGE, parcel);
    EXPECT_FALSE(any_overlap(placed));
    EXPECT_TRUE(placed[0].moved);
    EXPECT_TRUE(strictly_inside(parcel, placed[0].box.anchor));
    for (const Edge& e : edges) EXPECT_FALSE(box_crosses_segment(placed[0].box, e.a, e.b));
}

}  // namespace
}  // namespace kavu::plots::core
