// Plan arithmetic exactly as numpy and the math module compute it, so that a
// plan drawn here matches one drawn by the Python tooling of the host
// application to the last bit.  (Python's text forms of the numbers and its
// rounding live in pytext/pytext.hpp, shared with the tile service.)
//
// Pure C++: no Python headers, no locale, no global state.
#pragma once

namespace kavu::plan {

// A point or a vector in plan metres (EPSG:26332: x easting, y northing).
struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator-(Vec2 a) { return {-a.x, -a.y}; }
inline Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
inline Vec2 operator/(Vec2 a, double k) { return {a.x / k, a.y / k}; }
inline bool operator==(Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; }

// How the vector library sums the two products of a 2-element dot product.
// numpy hands dot products (and with them linalg.norm) to its BLAS, whose
// kernel may fuse the second multiply-add. Which rule applies depends on the
// BLAS build and the CPU, so it is probed once in the running process and the
// plan arithmetic follows it, keeping positions identical bit for bit.
enum class DotRule {
    sequential,    // a0*b0 + a1*b1, each step rounded
    fused_second,  // fma(a1, b1, a0*b0)
    fused_first,   // fma(a0, b0, a1*b1)
};

// The rule a probe result identifies: `probe` is the dot product of
// [x, x] and [x, -x] with x = 1 + 2**-27 as the vector library computes it.
DotRule dot_rule_from_probe(double probe);
double dot_rule_probe_x();

struct VectorMath {
    DotRule rule = DotRule::sequential;

    double dot(Vec2 a, Vec2 b) const;
    // Euclidean length as numpy.linalg.norm computes it: sqrt(v . v).
    double norm(Vec2 v) const;
};

// math.degrees(math.atan2(y, x)).
double degrees_atan2(double y, double x);

}  // namespace kavu::plan
