/*
 * Finds a point inside a polygon for its label when the centroid does not fall inside.
 * label_anchor_off_centroid tests the centroid first and only then starts the search for the point
 * farthest from every edge. That search covers the bounding box with square cells, splits the most
 * promising one first and drops those that cannot beat the best point by more than the precision.
 * Every distance comes from probe, which walks all edges of all rings. The first ring must be the
 * exterior, and the even-odd rule makes the rings within it holes.
 */
#include "core/label_anchor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace kavu::plan {

namespace {

// Starts inverted, so the first point sets all four sides. Without points the width stays negative
// infinity, which pole_of_inaccessibility catches before searching.
struct Bounds {
    double minx = std::numeric_limits<double>::infinity(), miny = minx;
    double maxx = -std::numeric_limits<double>::infinity(), maxy = maxx;
};

Bounds exterior_bounds(const std::vector<Ring>& rings) {
    Bounds b;
    if (rings.empty()) return b;
    for (const Vec2& p : rings.front()) {
        b.minx = std::min(b.minx, p.x);
        b.miny = std::min(b.miny, p.y);
        b.maxx = std::max(b.maxx, p.x);
        b.maxy = std::max(b.maxy, p.y);
    }
    return b;
}

double segment_distance_squared(Vec2 p, Vec2 a, Vec2 b) {
    const Vec2 ab = b - a;
    const double len2 = ab.x * ab.x + ab.y * ab.y;
    double t = len2 > 0 ? ((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / len2 : 0.0;
    // Beyond an end of the segment the nearest point is that end. For a = (0, 0), b = (10, 0) and
    // p = (13, 4), t drops from 1.3 to 1 and the result is 9 + 16 = 25.
    t = std::clamp(t, 0.0, 1.0);
    const Vec2 d = p - (a + ab * t);
    return d.x * d.x + d.y * d.y;
}

// Visits each edge of each ring once, closing rings that do not repeat
// their first vertex.
template <class Visit>
void for_each_edge(const std::vector<Ring>& rings, Visit visit) {
    for (const Ring& ring : rings)
        for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
            const Vec2 a = ring[i], b = ring[(i + 1) % n];
            if (!(a == b)) visit(a, b);
        }
}

// Even-odd ray casting over all rings, and the distance to the nearest edge.
struct Probe {
    bool inside = false;
    double distance = std::numeric_limits<double>::infinity();
};

Probe probe(const std::vector<Ring>& rings, Vec2 p) {
    Probe out;
    double best2 = std::numeric_limits<double>::infinity();
    for_each_edge(rings, [&](Vec2 a, Vec2 b) {
        // Casts a ray towards larger x and flips on each crossing. Comparing both ends with the
        // same strict > counts a vertex at the ray's height once when the boundary passes through
        // it, and it excludes horizontal edges, so b.y - a.y is never zero in the division.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) out.inside = !out.inside;
        // Squares are enough for finding the minimum, which leaves a single square root at the
        // end.
        best2 = std::min(best2, segment_distance_squared(p, a, b));
    });
    out.distance = std::sqrt(best2);
    return out;
}

struct Cell {
    Vec2 centre;
    double half = 0;      // half the cell's side
    double clearance = 0; // signed distance of the centre
    double potential = 0; // the best clearance any point of the cell can have

    // No point of the cell is farther from the centre than a corner, h * sqrt(2), and clearance
    // cannot grow faster than the distance moved. With clearance 1 and h = 2 the limit is about
    // 3.83. Each construction costs one pass over all edges.
    Cell(Vec2 c, double h, const std::vector<Ring>& rings)
        : centre(c), half(h), clearance(signed_boundary_distance(rings, c)), potential(clearance + h * std::sqrt(2.0)) {}
};

// The area centroid of the exterior, a good first guess.
Vec2 exterior_centroid(const Ring& ring) {
    double area = 0, cx = 0, cy = 0;
    for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
        const Vec2 a = ring[i], b = ring[(i + 1) % n];
        const double f = a.x * b.y - b.x * a.y;
        cx += (a.x + b.x) * f;
        cy += (a.y + b.y) * f;
        // Collects six times the signed area, the divisor of the centroid formula. For the unit
        // square cx is 3 and area is 6, giving 0.5. The direction of the ring does not matter, as
        // the signs cancel.
        area += f * 3;
    }
    if (area == 0) return ring.empty() ? Vec2{} : ring.front();
    return {cx / area, cy / area};
}

}  // namespace

bool strictly_inside(const std::vector<Ring>& rings, Vec2 p) {
    const Probe found = probe(rings, p);
    // Ray casting may put a point on an edge on either side, so the distance check rules out the
    // boundary.
    return found.inside && found.distance > 0;
}

double signed_boundary_distance(const std::vector<Ring>& rings, Vec2 p) {
    const Probe found = probe(rings, p);
    return found.inside ? found.distance : -found.distance;
}

Vec2 pole_of_inaccessibility(const std::vector<Ring>& rings, double precision) {
    const Bounds b = exterior_bounds(rings);
    const double width = b.maxx - b.minx, height = b.maxy - b.miny;
    const double side = std::min(width, height);
    // Written as a negation so that NaN and the inverted bounds of empty input also return here. A
    // zero side would keep the loops below from advancing, and rings.front() needs a ring.
    if (!(side > 0)) return {b.minx, b.miny};

    auto by_potential = [](const Cell& l, const Cell& r) { return l.potential < r.potential; };
    std::priority_queue<Cell, std::vector<Cell>, decltype(by_potential)> queue(by_potential);
    const double half = side / 2;
    // A box of 10 by 4 gets three cells of side 4, the last one reaching past the edge, so the
    // whole box is covered.
    for (double x = b.minx; x < b.maxx; x += side)
        for (double y = b.miny; y < b.maxy; y += side) queue.push(Cell({x + half, y + half}, half, rings));

    Cell best(exterior_centroid(rings.front()), 0, rings);
    // The box's middle is a second starting guess. A good start raises the bar early and lets more
    // cells be dropped unsplit.
    const Cell middle({b.minx + width / 2, b.miny + height / 2}, 0, rings);
    if (middle.clearance > best.clearance) best = middle;

    while (!queue.empty()) {
        const Cell cell = queue.top();
        queue.pop();
        if (cell.clearance > best.clearance) best = cell;
        // Cells come out by falling potential and best only improves, so once one is dropped here,
        // those still queued are dropped as well.
        if (cell.potential - best.clearance <= precision) continue;
        const double h = cell.half / 2;
        for (const Vec2 offset : {Vec2{-h, -h}, Vec2{h, -h}, Vec2{-h, h}, Vec2{h, h}})
            queue.push(Cell(cell.centre + offset, h, rings));
    }
    return best.centre;
}

double label_precision(const std::vector<Ring>& rings) {
    const Bounds b = exterior_bounds(rings);
    // One hundredth of the shorter side of the box: 0.2 for a parcel of 40 by 20.
    return std::min(b.maxx - b.minx, b.maxy - b.miny) / 100;
}

std::optional<Vec2> label_anchor_off_centroid(const std::vector<Ring>& rings, Vec2 centroid) {
    // An empty result tells the caller that no replacement point is given, either because the
    // centroid will do or because there are no rings.
    if (rings.empty() || strictly_inside(rings, centroid)) return std::nullopt;
    return pole_of_inaccessibility(rings, label_precision(rings));
}

}  // namespace kavu::plan
