/*
 * Works out where the texts of a boundary go, as pure functions over ground coordinates that draw
 * nothing and keep no state. For each corner, corner_bisector gives the direction in which
 * place_beacon_name sets the name, and place_leg_label then handles the leg to the next beacon.
 * Paper millimetres become ground metres through scale / 1000. A corner without a bisector must be
 * skipped, because the leg placement divides by the leg's length.
 */
#include "core/beacons.hpp"

#include <algorithm>

namespace kavu::plan {

std::optional<Vec2> corner_bisector(Vec2 prev, Vec2 here, Vec2 next, const VectorMath& vm) {
    const Vec2 vec_prev{prev.x - here.x, prev.y - here.y};
    const Vec2 vec_next{next.x - here.x, next.y - here.y};
    const double norm_prev = vm.norm(vec_prev);
    const double norm_next = vm.norm(vec_next);
    if (norm_prev == 0 || norm_next == 0) return std::nullopt;

    const Vec2 u_prev = vec_prev / norm_prev;
    const Vec2 u_next = vec_next / norm_next;
    Vec2 bisector = u_prev + u_next;
    // Opposite unit vectors cancel, and normalising the zero sum would divide by zero. With u_next
    // = (1, 0) the replacement is (0, 1).
    if (vm.norm(bisector) == 0) bisector = {-u_next.y, u_next.x};
    return bisector / vm.norm(bisector);
}

double name_offset_m(std::size_t name_length, double scale) {
    constexpr double base_offset = 6;
    // Converted to double before subtracting, since an unsigned length below 4 would wrap around.
    // Eight characters give 6 extra, so 12 m at scale 1000.
    const double extra = (static_cast<double>(name_length) - 4) * 1.5;
    const double extra_offset = extra > 0 ? extra : 0.0;
    return (scale / 1000) * (base_offset + extra_offset);
}

Upright upright_angle(Vec2 direction) {
    Upright u;
    u.angle = degrees_atan2(direction.y, direction.x);
    // 135 becomes 315, which draws like -45, and -135 becomes 45. The result is not brought back
    // under 180.
    if (u.angle > 90 || u.angle < -90) {
        u.angle += 180;
        u.reversed = true;
    }
    return u;
}

NameLabel place_beacon_name(Vec2 here, Vec2 bisector, std::size_t name_length, double scale,
                            const std::function<bool(Vec2)>& inside) {
    const double offset_m = name_offset_m(name_length, scale);
    NameLabel label;
    label.at = {here.x + bisector.x * offset_m, here.y + bisector.y * offset_m};
    // The test runs once; the point on the other side is taken without asking again.
    if (inside(label.at)) {
        bisector = -bisector;
        label.at = {here.x + bisector.x * offset_m, here.y + bisector.y * offset_m};
        label.flipped = true;
    }
    label.rotation = upright_angle(bisector).angle;
    return label;
}

LegLabel place_leg_label(Vec2 from, Vec2 to, Vec2 centroid, double scale, const VectorMath& vm) {
    LegLabel leg;
    const double mid_x = (from.x + to.x) / 2;
    const double mid_y = (from.y + to.y) / 2;
    const Vec2 line_vec{to.x - from.x, to.y - from.y};
    leg.line_len = vm.norm(line_vec);
    const Vec2 unit = line_vec / leg.line_len;

    const Upright up = upright_angle(unit);
    leg.rotation = up.angle;
    leg.reversed = up.reversed;

    Vec2 perp{-unit.y, unit.x};
    const Vec2 mid_to_cent{centroid.x - mid_x, centroid.y - mid_y};
    // From here on perp points away from the centroid, so adding it moves outward and subtracting
    // it moves inward.
    if (vm.dot(perp, mid_to_cent) > 0) perp = -perp;

    const double offset_dist = (scale / 1000) * 2;
    leg.distance_at = {mid_x - perp.x * offset_dist, mid_y - perp.y * offset_dist};

    const double min_len_for_label = (scale / 1000) * 15;
    // At scale 500 the limit is 7.5 m, and a leg of exactly that length goes to the schedule.
    leg.labelled = leg.line_len > min_len_for_label;
    // The bearing positions stay at their defaults here, but distance_at is already set, and
    // draw_leg needs it to find the inward side of a short leg as well.
    if (!leg.labelled) return leg;

    const Vec2 p1{from.x + unit.x * (leg.line_len * 0.25), from.y + unit.y * (leg.line_len * 0.25)};
    const Vec2 p2{from.x + unit.x * (leg.line_len * 0.75), from.y + unit.y * (leg.line_len * 0.75)};
    const Vec2 p1_off{p1.x + perp.x * offset_dist, p1.y + perp.y * offset_dist};
    const Vec2 p2_off{p2.x + perp.x * offset_dist, p2.y + perp.y * offset_dist};
    leg.first_text_at = leg.reversed ? p2_off : p1_off;
    leg.second_text_at = leg.reversed ? p1_off : p2_off;
    return leg;
}

std::string leg_distance_label(const std::string& distance_2f) { return distance_2f + "m"; }

ScheduleEntry schedule_entry(const std::string& deg_text, const std::string& min_text, const std::string& distance_2f) {
    return {deg_text + " " + min_text, distance_2f};
}

}  // namespace kavu::plan
