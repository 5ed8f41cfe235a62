// Where a parcel's name and area are written.
//
// They sit at the parcel's centroid, which for a concave parcel (a U, an L)
// can lie outside it, on the boundary lines and leg labels. Such a parcel
// gets them at its pole of inaccessibility instead: the point inside it
// farthest from its boundary, where the two lines of text have the most room.
// A parcel whose centroid lies inside keeps them at the centroid.
#pragma once

#include <optional>
#include <vector>

#include "core/vector_math.hpp"

namespace kavu::plan {

// A ring of the parcel's boundary: its vertices in order, the closing vertex
// repeated or not. The first ring is the exterior, any others are holes.
using Ring = std::vector<Vec2>;

// True when `p` lies inside the rings' area (inside the exterior, outside
// every hole); a point on an edge counts as outside.
bool strictly_inside(const std::vector<Ring>& rings, Vec2 p);

// Distance from `p` to the nearest edge of any ring, positive inside the
// area and negative outside.
double signed_boundary_distance(const std::vector<Ring>& rings, Vec2 p);

// The pole of inaccessibility, found to within `precision` metres of the
// best clearance (the quadtree search of Mapbox's polylabel).
Vec2 pole_of_inaccessibility(const std::vector<Ring>& rings, double precision);

// Search precision for a parcel: a hundredth of the shorter side of its
// bounds, so that small and large parcels are searched alike.
double label_precision(const std::vector<Ring>& rings);

// Where the labels go when not at the centroid: nullopt when `centroid` is
// strictly inside, else the pole of inaccessibility.
std::optional<Vec2> label_anchor_off_centroid(const std::vector<Ring>& rings, Vec2 centroid);

}  // namespace kavu::plan
