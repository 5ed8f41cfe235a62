#include "core/vector_math.hpp"

#include <cmath>

namespace kavu::plots::core {

namespace {

// CPython's math.degrees multiplies by this constant, computed once in double.
constexpr double PI = 3.14159265358979323846;
constexpr double RAD_TO_DEG = 180.0 / PI;

}  // namespace

double dot_rule_probe_x() { return 1.0 + std::ldexp(1.0, -27); }

DotRule dot_rule_from_probe(double probe) {
    if (probe < 0.0) return DotRule::FusedSecond;
    if (probe > 0.0) return DotRule::FusedFirst;
    return DotRule::Sequential;
}

double VectorMath::dot(Vec2 a, Vec2 b) const {
    switch (rule) {
        case DotRule::FusedSecond:
            return std::fma(a.y, b.y, a.x * b.x);
        case DotRule::FusedFirst:
            return std::fma(a.x, b.x, a.y * b.y);
        case DotRule::Sequential:
            break;
    }
    // Two separately rounded products; keep the compiler from contracting.
    volatile double first = a.x * b.x;
    volatile double second = a.y * b.y;
    return first + second;
}

double VectorMath::norm(Vec2 v) const { return std::sqrt(dot(v, v)); }

double degrees_atan2(double y, double x) { return RAD_TO_DEG * std::atan2(y, x); }

}  // namespace kavu::plots::core
