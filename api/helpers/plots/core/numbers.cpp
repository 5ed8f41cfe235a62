/*
 * Reproduces Python's float rounding and text forms on top of std::to_chars, and computes dot
 * products under a selectable rounding rule. A caller passes a measured probe to
 * dot_rule_from_probe and stores the result in VectorMath, whose norm goes through dot and so
 * follows the same rule. The text functions handle nan and infinities before they format digits.
 */
#include "core/numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace kavu::plan {

namespace {

// CPython's math.degrees multiplies by this constant, computed once in double.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;

}  // namespace

// The square of 1 + 2^-27 is 1 + 2^-26 + 2^-54, and rounding to double drops the last term. In the
// probe x*x - x*x a fused second product therefore leaves -2^-54, a fused first one +2^-54, and
// separate rounding exactly 0.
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

double python_round(double x) {
    if (!std::isfinite(x)) return x;
    double rounded = std::round(x);
    // std::round sends halves away from zero, so ties are redone on x / 2: 2.5 gives 2 *
    // round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

std::string python_float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";

    // Shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)XX
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    {
        std::string_view e = sci.substr(e_pos + 1);
        bool neg = false;
        if (e.front() == '+' || e.front() == '-') {
            neg = e.front() == '-';
            // std::from_chars rejects a leading plus, so the sign is taken off and applied by
            // hand.
            e.remove_prefix(1);
        }
        std::from_chars(e.data(), e.data() + e.size(), exp10);
        if (neg) exp10 = -exp10;
    }
    // Value = 0.d1d2d3... * 10**decpt
    const int decpt = exp10 + 1;
    const int ndigits = static_cast<int>(digits.size());

    // 0.0001 has decpt -3 and stays positional, while 1e-05 has -4 and turns scientific; at the
    // top, 1e15 has 16 and 1e16 has 17.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        const int e = decpt - 1;
        out += e < 0 ? '-' : '+';
        const int mag = e < 0 ? -e : e;
        if (mag < 10) out += '0';
        out += std::to_string(mag);
        return out;
    }
    // 0.00012 has digits "12" and decpt -3, so three zeros follow the point.
    if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= ndigits) {
        // 1200 has digits "12" and decpt 4, so two zeros are added before ".0".
        out += digits;
        out.append(static_cast<std::size_t>(decpt - ndigits), '0');
        out += ".0";
    } else {
        // 1234.5 has digits "12345" and decpt 4, which puts the point after the fourth digit.
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
    return out;
}

std::string python_format_fixed(double x, int precision) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // The largest double has 309 integral digits.
    std::string buf(static_cast<std::size_t>(330 + precision), '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, precision);
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

std::string python_integral_str(double x) {
    if (x == 0.0) return "0";  // also -0.0: int(-0.0) is 0
    return python_format_fixed(x, 0);
}

std::string python_int_str(std::int64_t n) { return std::to_string(n); }

}  // namespace kavu::plan
