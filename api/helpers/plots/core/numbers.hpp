// Numbers and texts of a plan exactly as the Python interpreter (and numpy)
// would produce them, so that a plan drawn here matches one drawn by the
// Python tooling of the host application to the last bit.
//
// Pure C++: no Python headers, no locale, no global state.
#pragma once

#include <cstdint>
#include <string>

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

// round(x) of a Python float (halves to the even neighbour), as a double
// holding an integral value; inf and nan come back unchanged (Python raises
// for them when it makes the int, and so must the caller).
double python_round(double x);

// repr(x) / str(x) / f"{x}" of a Python float.
//   1.0 -> "1.0"  0.0001 -> "0.0001"  1e-05 -> "1e-05"  1e16 -> "1e+16"
//   -0.0 -> "-0.0"  inf -> "inf"  nan -> "nan"
std::string python_float_repr(double x);

// format(x, ".<precision>f") of a Python float: correctly rounded from the
// exact binary value, ties to even; "inf", "-inf", "nan".
std::string python_format_fixed(double x, int precision);

// str(int(x)) for a double holding an integral value of any size.
std::string python_integral_str(double x);

// str(n) of a Python int.
std::string python_int_str(std::int64_t n);

}  // namespace kavu::plan
