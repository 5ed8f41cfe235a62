#include "core/vector_math.hpp"

#include <cmath>

namespace kavu::plan {

namespace {

// CPython's math.degrees multiplies by this constant, computed once in double.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;

}  // namespace

double dot_rule_probe_x() { return 1.0 + std::ldexp(1.0, -27); }

DotRule dot_rule_from_probe(double probe) {
    if (probe < 0.0) return DotRule::fused_second;
    if (probe > 0.0) return DotRule::fused_first;
    return DotRule::sequential;
}

double VectorMath::dot(Vec2 a, Vec2 b) const {
    switch (rule) {
        case DotRule::fused_second:
            return std::fma(a.y, b.y, a.x * b.x);
        case DotRule::fused_first:
            return std::fma(a.x, b.x, a.y * b.y);
        case DotRule::sequential:
            break;
    }
    // Two separately rounded products; keep the compiler from contracting.
    volatile double first = a.x * b.x;
    volatile double second = a.y * b.y;
    return first + second;
}

double VectorMath::norm(Vec2 v) const { return std::sqrt(dot(v, v)); }

double degrees_atan2(double y, double x) { return kRadToDeg * std::atan2(y, x); }

}  // namespace kavu::plan
