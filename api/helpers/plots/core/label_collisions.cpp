/*
 * Resolves overlaps between page labels by trying ranked alternative rectangles and keeping the
 * first that is free. resolve_collisions asks colliding_labels which labels need work and returns
 * the original boxes when there are none. Otherwise its settle step takes those labels one at a
 * time, draws candidates from candidate_boxes (plus grid_candidates for the parcel's name and
 * area) and tests them against the page, the edges and the labels already settled. The placed,
 * settled and outlines arrays run parallel to labels and must stay in step, since later decisions
 * read them. Up to three more rounds reopen labels that still overlap.
 */
#include "core/label_collisions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavu::plots::core {

namespace {

constexpr double kPi = 3.14159265358979323846;

Vec2 turned(Vec2 v, double degrees) {
    const double r = degrees * kPi / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

double length(Vec2 v) { return std::hypot(v.x, v.y); }

// A zero vector stays zero instead of dividing by zero; outlines_overlap relies on this to
// recognise a rectangle without width or height.
Vec2 unit(Vec2 v) {
    const double n = length(v);
    return n > 0 ? v / n : Vec2{};
}

// The text laid along `direction` and kept readable from the left.
double upright_degrees(Vec2 direction) {
    // A direction pointing left gains half a turn: 135 becomes 315, which draws like -45, and -135
    // becomes 45. Exactly 90 and -90 stay as they are.
    double angle = std::atan2(direction.y, direction.x) * 180.0 / kPi;
    if (angle > 90 || angle < -90) angle += 180;
    return angle;
}

void project(const std::array<Vec2, 4>& corners, Vec2 axis, double& lo, double& hi) {
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    for (const Vec2& c : corners) {
        const double p = c.x * axis.x + c.y * axis.y;
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
}

LabelBox moved_by(const LabelBox& box, Vec2 shift) {
    LabelBox out = box;
    out.anchor = box.anchor + shift;
    return out;
}

bool inside_page(const LabelBox& box, const PageBounds& page) {
    for (const Vec2& c : box_corners(box))
        if (c.x < page.x0 || c.x > page.x1 || c.y < page.y0 || c.y > page.y1) return false;
    return true;
}

// The declaration order of LabelRole is the settling order, lowest value first, so reordering the
// enum changes which labels choose first.
int priority(LabelRole role) { return static_cast<int>(role); }

// Leg labels: further off the leg, then slid along it (on either side of
// the middle), each slide again further off.
void leg_candidates(const Label& l, std::vector<LabelBox>& out) {
    const double mm = l.px_per_mm;
    const Vec2 along = unit(l.to - l.from);
    const double leg = length(l.to - l.from);
    for (int k = 1; k <= 6; ++k) out.push_back(moved_by(l.box, l.normal * (0.75 * mm * k)));
    if (l.role == LabelRole::Distance) {
        // The other side of the leg, mirrored about it.
        for (int k = 0; k <= 4; ++k) out.push_back(moved_by(l.box, l.normal * -(4 * mm + 0.75 * mm * k)));
    }
    // Shares are fractions of the leg's length: a 200 px leg gives slides of 30 px either way,
    // then 60 px. Here k starts at 0, so the plain slide comes before slides with an added offset.
    for (double share : {0.15, -0.15, 0.3, -0.3}) {
        for (int k = 0; k <= 4; ++k) {
            const Vec2 slide = along * (share * leg);
            out.push_back(moved_by(l.box, slide + l.normal * (0.75 * mm * k)));
            if (l.role == LabelRole::Distance)
                out.push_back(moved_by(l.box, slide + l.normal * -(4 * mm + 0.75 * mm * k)));
        }
    }
}

// Beacon names: further out along the bisector, then turned about the beacon
// to either side, at growing distances.
void beacon_name_candidates(const Label& l, std::vector<LabelBox>& out) {
    const double mm = l.px_per_mm;
    const Vec2 offset = l.box.anchor - l.from;
    const double r0 = length(offset);
    // A name anchored exactly on its beacon has no direction of its own and falls back to the
    // bisector.
    const Vec2 out_dir = r0 > 0 ? offset / r0 : l.normal;
    for (int k = 1; k <= 4; ++k) out.push_back(moved_by(l.box, out_dir * (1.5 * mm * k)));
    // The radius is the outer loop, so all the turns are tried at one distance before the next.
    // The rotation follows each new direction, or names turned to the left would read upside down.
    for (int k = 0; k <= 4; ++k) {
        const double r = r0 + 1.5 * mm * k;
        for (double turn : {25.0, -25.0, 50.0, -50.0, 75.0, -75.0, 100.0, -100.0, 130.0, -130.0, 180.0}) {
            const Vec2 dir = turned(out_dir, turn);
            LabelBox b = l.box;
            b.anchor = l.from + dir * r;
            b.rotation = upright_degrees(dir);
            out.push_back(b);
        }
    }
    // Level with the page, beside the beacon, in rows stacked away from it.
    const double hw = (l.box.extent.x1 - l.box.extent.x0) / 2, hh = (l.box.extent.y1 - l.box.extent.y0) / 2;
    for (int k = 0; k <= 3; ++k) {
        // For an extent centred on its anchor with hh = 6 and mm = 4, the first rows sit at dy =
        // 10 and 24. They cover 4 to 16 and 18 to 30, half a millimetre apart.
        const double dy = hh + mm + k * (2 * hh + 0.5 * mm);
        const double dx = hw + mm;
        for (Vec2 at : {Vec2{dx, dy}, Vec2{-dx, dy}, Vec2{dx, -dy}, Vec2{-dx, -dy}, Vec2{0, dy}, Vec2{0, -dy},
                        Vec2{dx + k * mm * 3, 0}, Vec2{-dx - k * mm * 3, 0}}) {
            LabelBox b = l.box;
            b.anchor = l.from + at;
            b.rotation = 0;
            out.push_back(b);
        }
    }
}

// The parcel's name and area: at the refuge, shifted up and down and across
// from it, then the whole turned a quarter about the refuge.
void parcel_text_candidates(const Label& l, std::vector<LabelBox>& out) {
    const double mm = l.px_per_mm;
    LabelBox base = l.box;
    if (l.refuge) {
        base.anchor = *l.refuge;
        out.push_back(base);
    }
    for (int k = 1; k <= 6; ++k) {
        for (Vec2 dir : {Vec2{0, 1}, Vec2{0, -1}, Vec2{1, 0}, Vec2{-1, 0}})
            out.push_back(moved_by(base, dir * (1.5 * mm * k)));
    }
    for (double quarter : {90.0, -90.0}) {
        LabelBox b = base;
        b.rotation = base.rotation + quarter;
        out.push_back(b);
        for (int k = 1; k <= 4; ++k) {
            for (Vec2 dir : {Vec2{1, 0}, Vec2{-1, 0}, Vec2{0, 1}, Vec2{0, -1}})
                out.push_back(moved_by(b, dir * (1.5 * mm * k)));
        }
    }
}

void neighbour_candidates(const Label& l, std::vector<LabelBox>& out) {
    const double mm = l.px_per_mm;
    for (int k = 1; k <= 4; ++k) {
        for (Vec2 dir :
             {Vec2{0, 1}, Vec2{0, -1}, Vec2{1, 0}, Vec2{-1, 0}, Vec2{1, 1}, Vec2{-1, 1}, Vec2{1, -1}, Vec2{-1, -1}})
            out.push_back(moved_by(l.box, dir * (2 * mm * k)));
    }
}

void road_candidates(const Label& l, std::vector<LabelBox>& out) {
    const double mm = l.px_per_mm;
    const Vec2 along = unit(l.to - l.from);
    for (int k = 1; k <= 8; ++k) {
        out.push_back(moved_by(l.box, along * (5 * mm * k)));
        out.push_back(moved_by(l.box, along * (-5 * mm * k)));
    }
}

// The parcel's name or area anywhere inside the parcel, level or turned a
// quarter, nearest to `target` first.
std::vector<LabelBox> grid_candidates(const Label& l, const std::vector<Ring>& parcel, Vec2 target, double rotation) {
    std::vector<LabelBox> out;
    if (parcel.empty() || parcel.front().empty()) return out;
    double x0 = parcel.front().front().x, x1 = x0, y0 = parcel.front().front().y, y1 = y0;
    for (const Vec2& p : parcel.front()) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // The division by 80 bounds the number of places on a large parcel. At 4 px per mm, bounds of
    // 800 by 400 px give a step of max(6, 10) = 10, so 80 by 40 places per rotation.
    const double step = std::max(l.px_per_mm * 1.5, std::max(x1 - x0, y1 - y0) / 80);
    for (double r : {rotation, rotation + 90.0}) {
        // Scans the exterior's bounding rectangle, so places in a notch or a hole are listed too;
        // settle rejects them with strictly_inside.
        for (double x = x0 + step / 2; x < x1; x += step)
            for (double y = y0 + step / 2; y < y1; y += step) {
                LabelBox b = l.box;
                b.anchor = {x, y};
                b.rotation = r;
                out.push_back(b);
            }
    }
    // The 1e6 penalty ranks turned boxes behind unturned ones at page distances. Comparing
    // rotations exactly works because unturned boxes hold a plain copy of `rotation`.
    std::stable_sort(out.begin(), out.end(), [&](const LabelBox& a, const LabelBox& b) {
        const double da = length(a.anchor - target) + (a.rotation != rotation ? 1e6 : 0);
        const double db = length(b.anchor - target) + (b.rotation != rotation ? 1e6 : 0);
        return da < db;
    });
    return out;
}

// A rectangle's corners and level bounds, worked out once: settling tests
// each candidate against every settled label.
struct Outline {
    std::array<Vec2, 4> c;
    Vec2 lo, hi;
};

Outline outline_of(const LabelBox& box) {
    Outline o;
    o.c = box_corners(box);
    o.lo = o.hi = o.c[0];
    for (const Vec2& p : o.c) {
        o.lo = {std::min(o.lo.x, p.x), std::min(o.lo.y, p.y)};
        o.hi = {std::max(o.hi.x, p.x), std::max(o.hi.y, p.y)};
    }
    return o;
}

bool outlines_overlap(const Outline& a, const Outline& b, double slack) {
    // A gap between the level bounds already proves separation, so distant pairs skip the
    // projections. The shared length must exceed `slack`: 0..10 against 9.8..20 shares 0.2 px and
    // is free at 0.5.
    if (std::min(a.hi.x, b.hi.x) - std::max(a.lo.x, b.lo.x) <= slack) return false;
    if (std::min(a.hi.y, b.hi.y) - std::max(a.lo.y, b.lo.y) <= slack) return false;
    for (const Outline* owner : {&a, &b}) {
        // Opposite sides are parallel, so two axes per rectangle are enough. One axis without
        // sufficient overlap separates the pair; a collision has to pass all four.
        for (const Vec2 axis : {unit(owner->c[1] - owner->c[0]), unit(owner->c[3] - owner->c[0])}) {
            if (axis.x == 0 && axis.y == 0) return false;  // an empty text
            double alo, ahi, blo, bhi;
            project(a.c, axis, alo, ahi);
            project(b.c, axis, blo, bhi);
            if (std::min(ahi, bhi) - std::max(alo, blo) <= slack) return false;
        }
    }
    return true;
}

// True means only that the bounds meet. A diagonal segment may still miss the box, so callers
// follow up with box_crosses_segment.
bool segment_may_cross(const Outline& o, Vec2 a, Vec2 b) {
    return !(std::max(a.x, b.x) < o.lo.x || std::min(a.x, b.x) > o.hi.x || std::max(a.y, b.y) < o.lo.y ||
             std::min(a.y, b.y) > o.hi.y);
}

}  // namespace

// The extent is relative to the anchor, so corners are turned first and shifted afterwards.
// Corners 1 and 3 must remain the neighbours of corner 0, because outlines_overlap takes its axes
// from them.
std::array<Vec2, 4> box_corners(const LabelBox& box) {
    const Extent& e = box.extent;
    std::array<Vec2, 4> c{Vec2{e.x0, e.y0}, Vec2{e.x1, e.y0}, Vec2{e.x1, e.y1}, Vec2{e.x0, e.y1}};
    for (Vec2& p : c) p = box.anchor + turned(p, box.rotation);
    return c;
}

bool boxes_overlap(const LabelBox& a, const LabelBox& b, double slack) {
    return outlines_overlap(outline_of(a), outline_of(b), slack);
}

bool box_crosses_segment(const LabelBox& box, Vec2 a, Vec2 b) {
    // In the box's own frame the rectangle is its extent; clip the segment
    // against it (Liang-Barsky), a hair inside its edges.
    constexpr double hair = 0.5;
    const Vec2 pa = turned(a - box.anchor, -box.rotation);
    const Vec2 pb = turned(b - box.anchor, -box.rotation);
    const Extent& e = box.extent;
    const double x0 = e.x0 + hair, x1 = e.x1 - hair, y0 = e.y0 + hair, y1 = e.y1 - hair;
    if (x0 >= x1 || y0 >= y1) return false;
    double t0 = 0, t1 = 1;
    const Vec2 d = pb - pa;
    // The four entries stand for the left, right, bottom and top sides. With an unturned extent of
    // 0..10 by 0..4 at the origin and a segment from (-5, 2) to (15, 2), the left side gives t =
    // -5.5 / -20 = 0.275 and the right 14.5 / 20 = 0.725, so the stretch between them is inside.
    const double p[4] = {-d.x, d.x, -d.y, d.y};
    const double q[4] = {pa.x - x0, x1 - pa.x, pa.y - y0, y1 - pa.y};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this side, where dividing is impossible: the segment lies wholly beyond the
        // side or is not limited by it.
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        // A negative p enters across this side and raises t0, a positive one leaves and lowers t1.
        // Entry later than exit means nothing is inside.
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    return true;
}

std::vector<std::size_t> colliding_labels(const std::vector<Label>& labels, const std::vector<Edge>& edges) {
    std::vector<std::size_t> out;
    std::vector<Outline> outlines;
    for (const Label& l : labels) outlines.push_back(outline_of(l.box));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        bool hit = false;
        for (std::size_t j = 0; j < labels.size() && !hit; ++j)
            hit = j != i && outlines_overlap(outlines[i], outlines[j], 0.5);
        // This flag exempts a label from the edges only; it can still collide with other labels.
        if (labels[i].avoids_boundary)
            for (std::size_t k = 0; k < edges.size() && !hit; ++k)
                hit = segment_may_cross(outlines[i], edges[k].a, edges[k].b) &&
                      box_crosses_segment(labels[i].box, edges[k].a, edges[k].b);
        if (hit) out.push_back(i);
    }
    return out;
}

std::vector<LabelBox> candidate_boxes(const Label& label) {
    std::vector<LabelBox> out;
    switch (label.role) {
        case LabelRole::ParcelName:
        case LabelRole::ParcelArea:
            parcel_text_candidates(label, out);
            break;
        case LabelRole::BeaconName:
            beacon_name_candidates(label, out);
            break;
        case LabelRole::Bearing:
        case LabelRole::Distance:
        case LabelRole::LegNumber:
            leg_candidates(label, out);
            break;
        case LabelRole::NeighbourName:
            neighbour_candidates(label, out);
            break;
        case LabelRole::RoadName:
            road_candidates(label, out);
            break;
        case LabelRole::Furniture:
            break;
    }
    return out;
}

std::vector<Placement> resolve_collisions(const std::vector<Label>& labels, const std::vector<Edge>& edges,
                                          const PageBounds& page, const std::vector<Ring>& parcel) {
    std::vector<Placement> placed(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) placed[i].box = labels[i].box;
    const std::vector<std::size_t> colliding = colliding_labels(labels, edges);
    if (colliding.empty()) return placed;

    // Labels that were free from the start are fixed obstacles. Colliding ones block nobody until
    // their turn, so the first of an overlapping pair may find its own place free and stay.
    std::vector<bool> settled(labels.size(), true);
    for (std::size_t i : colliding) settled[i] = false;

    std::vector<Outline> outlines(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) outlines[i] = outline_of(labels[i].box);
    // Compares with settled, visible labels through outlines[j], which must be refreshed whenever
    // placed[j].box changes. The page limit is not tested here, so it restricts candidates but not
    // a label's own place.
    auto free_at = [&](std::size_t i, const LabelBox& box) {
        const Outline o = outline_of(box);
        for (std::size_t j = 0; j < labels.size(); ++j)
            if (j != i && settled[j] && !placed[j].hidden && outlines_overlap(o, outlines[j], 0.5)) return false;
        if (labels[i].avoids_boundary)
            for (const Edge& e : edges)
                if (segment_may_cross(o, e.a, e.b) && box_crosses_segment(box, e.a, e.b)) return false;
        return true;
    };

    auto settle = [&](std::size_t i) {
        const Label& l = labels[i];
        // Starting again from the original box clears the flags of an earlier round and keeps
        // shifts from adding up.
        placed[i] = Placement{};
        placed[i].box = l.box;
        outlines[i] = outline_of(l.box);
        if (l.role != LabelRole::Furniture && !free_at(i, l.box)) {
            bool found = false;
            std::vector<LabelBox> candidates = candidate_boxes(l);
            if (l.role == LabelRole::ParcelName || l.role == LabelRole::ParcelArea) {
                // Then anywhere inside; the area near where the name went.
                Vec2 target = l.refuge ? *l.refuge : l.box.anchor;
                double rotation = l.box.rotation;
                if (l.role == LabelRole::ParcelArea)
                    for (std::size_t j = 0; j < labels.size(); ++j)
                        if (labels[j].role == LabelRole::ParcelName && settled[j]) {
                            // Applies the name's move to the area. If the name turned by 90, an
                            // area 12 px below it, offset (0, -12), now aims at (12, 0) from the
                            // name's new anchor.
                            const Vec2 offset = l.box.anchor - labels[j].box.anchor;
                            const double turn = placed[j].box.rotation - labels[j].box.rotation;
                            target = placed[j].box.anchor + turned(offset, turn);
                            rotation = placed[j].box.rotation;
                        }
                const std::vector<LabelBox> grid = grid_candidates(l, parcel, target, rotation);
                candidates.insert(candidates.end(), grid.begin(), grid.end());
            }
            // A beacon name keeps outside the parcel while it can; when the
            // outside is full it may stand inside, by its beacon.
            for (int pass = 0; pass < 2 && !found; ++pass) {
                for (const LabelBox& c : candidates) {
                    if (!inside_page(c, page) || !free_at(i, c)) continue;
                    if (!parcel.empty()) {
                        const bool in = strictly_inside(parcel, c.anchor);
                        if (l.role == LabelRole::BeaconName && in && pass == 0) continue;
                        if ((l.role == LabelRole::ParcelName || l.role == LabelRole::ParcelArea) && !in) continue;
                    }
                    placed[i].box = c;
                    outlines[i] = outline_of(c);
                    placed[i].moved = true;
                    // A slight turn gets no leader: 8 px from the beacon at 4 px per mm, turning
                    // 25 degrees moves the anchor about 3.5 px, less than 1 mm.
                    placed[i].leader = l.role == LabelRole::BeaconName && length(c.anchor - l.box.anchor) > l.px_per_mm;
                    found = true;
                    break;
                }
            }
            // Other roles are not dropped: without a free place they keep their own, and the
            // rounds below reopen them if they overlap a label.
            if (!found && (l.role == LabelRole::NeighbourName || l.role == LabelRole::RoadName))
                placed[i].hidden = true;
        }
        // Settled even when no place was free, so that later labels avoid it where it stands.
        settled[i] = true;
    };
    auto by_priority = [&](std::size_t a, std::size_t b) {
        return priority(labels[a].role) < priority(labels[b].role);
    };

    std::vector<std::size_t> order = colliding;
    std::stable_sort(order.begin(), order.end(), by_priority);
    for (std::size_t i : order) settle(i);

    // A label left without a free place takes its own place back first, and
    // the labels in its way look for others.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::size_t> stuck, blockers;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Hidden labels are neither stuck nor blockers, so one that was dropped stays dropped.
            if (placed[i].hidden || labels[i].role == LabelRole::Furniture) continue;
            bool blocked = false;
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (j == i || placed[j].hidden || !outlines_overlap(outlines[i], outlines[j], 0.5)) continue;
                blocked = true;
                if (labels[j].role != LabelRole::Furniture) blockers.push_back(j);
            }
            if (blocked) stuck.push_back(i);
        }
        // After the third round any overlap that remains is left as it is.
        if (stuck.empty()) break;
        // All are released before the first is settled again, otherwise those later in the list
        // would still block the earlier ones.
        for (std::size_t i : stuck) settled[i] = false;
        for (std::size_t j : blockers) settled[j] = false;
        std::vector<std::size_t> again = stuck;
        // When a beacon name and a distance overlap, the distance now goes first and can take its
        // own place; the beacon name then searches around it.
        std::stable_sort(again.begin(), again.end(), [&](std::size_t a, std::size_t b) {
            return priority(labels[a].role) > priority(labels[b].role);  // the lowest got stuck last
        });
        std::vector<std::size_t> rest;
        for (std::size_t j : blockers)
            if (std::find(again.begin(), again.end(), j) == again.end() &&
                std::find(rest.begin(), rest.end(), j) == rest.end())
                rest.push_back(j);
        std::stable_sort(rest.begin(), rest.end(), by_priority);
        for (std::size_t i : again) settle(i);
        for (std::size_t j : rest) settle(j);
    }
    return placed;
}

}  // namespace kavu::plots::core
