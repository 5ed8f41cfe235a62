// Beacon names and boundary leg labels: where each text of the boundary goes,
// how it is turned, and which legs are too short to carry a label.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/vector_math.hpp"

namespace kavu::plan {

// Unit vector halving the corner at `here` between the legs to `prev` and
// `next`, pointing into the corner; `u_next` turned a quarter counter-clockwise
// when the two legs are exactly opposite. None when the beacon coincides with
// its previous or its next beacon: such a beacon gets no name and no leg.
std::optional<Vec2> corner_bisector(Vec2 prev, Vec2 here, Vec2 next, const VectorMath& vm);

// Ground distance of a name from its beacon: 6 paper millimetres, plus 1.5
// for every character beyond the fourth.
double name_offset_m(std::size_t name_length, double scale);

// Rotation that lays a text along a direction and keeps it readable left to
// right: atan2 in degrees, plus a half turn beyond +-90 (exactly +-90 kept).
struct Upright {
    double angle = 0.0;
    bool reversed = false;
};
Upright upright_angle(Vec2 direction);

struct NameLabel {
    Vec2 at;
    double rotation = 0.0;
    bool flipped = false;  // the first point fell inside the parcel
};

// The name's anchor on the bisector at the name's distance, sent to the other
// side when `inside` (strictly inside the parcel) holds for the first point.
NameLabel place_beacon_name(Vec2 here, Vec2 bisector, std::size_t name_length, double scale,
                            const std::function<bool(Vec2)>& inside);

// Labels of the leg from a beacon to the next one.
struct LegLabel {
    double line_len = 0.0;
    double rotation = 0.0;  // the leg's direction kept upright
    bool reversed = false;  // the leg runs right to left on the page
    bool labelled = false;  // longer than 15 paper millimetres: drawn, else scheduled
    Vec2 first_text_at;     // the degrees text: quarter point, or three-quarter when reversed
    Vec2 second_text_at;    // the minutes text: the other one
    Vec2 distance_at;       // the middle of the leg, on the centroid side
};

// Precondition: `from` != `to` (the bisector exists for `from`).
// Bearing texts sit 2 paper millimetres off the leg away from the centroid,
// the distance 2 paper millimetres off its middle toward it.
LegLabel place_leg_label(Vec2 from, Vec2 to, Vec2 centroid, double scale, const VectorMath& vm);

// Texts of a leg: "<deg>" and "<min>" on the drawing, "<distance>m" in bold;
// the schedule lists "<deg> <min>" and "<distance>" for a leg too short.
std::string leg_distance_label(const std::string& distance_2f);

struct ScheduleEntry {
    std::string bearing;
    std::string distance;
};
ScheduleEntry schedule_entry(const std::string& deg_text, const std::string& min_text, const std::string& distance_2f);

}  // namespace kavu::plan
