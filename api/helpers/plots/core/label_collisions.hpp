// Labels that collide, and where they go instead.
//
// A label is the rectangle its text covers on the page (page pixels, y up),
// turned about its anchor by the text's rotation, as matplotlib lays out a
// text with rotation_mode "anchor". The rectangles come from the rendered
// extents of the texts; this file only decides.
//
// When no label overlaps another or crosses a boundary line, nothing moves:
// the drawing stays exactly as first laid out. Otherwise every label that is
// free keeps its place, and the colliding ones are settled in order of
// priority (the parcel's name first, leg numbers last), each at its first
// candidate place that is free: nudged along its leg's normal, slid along the
// leg, a beacon name further out or turned about its beacon (with a leader
// line), the name and area at the parcel's pole of inaccessibility or turned
// along its long side.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/label_anchor.hpp"
#include "core/vector_math.hpp"

namespace kavu::plots::core {

// The unturned extent of a text relative to its anchor, in page pixels.
struct Extent {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

// A text's rectangle on the page: its extent turned by `rotation` degrees
// counter-clockwise about `anchor`.
struct LabelBox {
    Vec2 anchor;
    Extent extent;
    double rotation = 0.0;
};

std::array<Vec2, 4> box_corners(const LabelBox& box);

// True when the two rectangles share more than a sliver: each must reach
// `slack` pixels into the other (separating axes).
bool boxes_overlap(const LabelBox& a, const LabelBox& b, double slack = 0.5);

// True when the segment from `a` to `b` passes through the rectangle.
bool box_crosses_segment(const LabelBox& box, Vec2 a, Vec2 b);

// What a label says, by which the order of settling and its candidate
// places are chosen.
enum class LabelRole {
    ParcelName,
    ParcelArea,
    BeaconName,
    Bearing,
    Distance,
    LegNumber,
    NeighbourName,
    RoadName,
    Furniture,  // north letter, scale bar figures, table cells: never moved
};

struct Label {
    LabelBox box;
    LabelRole role = LabelRole::Furniture;
    // The geometry the label belongs to, in page pixels: a leg from `from`
    // to `to` (bearings, distances, leg numbers, road names), or the beacon
    // at `from` (beacon names).
    Vec2 from;
    Vec2 to;
    // Beacon names: the outward bisector (unit). Distances: the unit normal
    // toward the parcel. Bearings and leg numbers: the unit normal away from it.
    Vec2 normal;
    // Parcel name and area: where they go first when they collide (the pole
    // of inaccessibility), in page pixels.
    std::optional<Vec2> refuge;
    // Pixels per paper millimetre, for the steps of the candidate places.
    double px_per_mm = 0.0;
    // Whether the label takes part in the boundary test (texts of the parcel).
    bool avoids_boundary = true;
};

// Where a label ends up.
struct Placement {
    bool moved = false;
    bool hidden = false;  // names of neighbours and roads with no free place
    LabelBox box;         // the final rectangle (anchor and rotation to draw with)
    bool leader = false;  // a beacon name moved away: draw a line to its beacon
};

struct PageBounds {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

// Segments of the boundary lines a label must not cross, in page pixels.
struct Edge {
    Vec2 a;
    Vec2 b;
};

// Indices of the labels that collide with another label or cross an edge.
std::vector<std::size_t> colliding_labels(const std::vector<Label>& labels, const std::vector<Edge>& edges);

// The placement of every label: unchanged for all when none collides.
// Candidate places stay inside `page`; a beacon name moved stays outside
// `parcel` (page pixels), the parcel's own name and area inside it.
std::vector<Placement> resolve_collisions(const std::vector<Label>& labels, const std::vector<Edge>& edges,
                                          const PageBounds& page, const std::vector<Ring>& parcel = {});

// The candidate rectangles of a label, in order of preference (the label's
// own place not included).
std::vector<LabelBox> candidate_boxes(const Label& label);

}  // namespace kavu::plots::core
