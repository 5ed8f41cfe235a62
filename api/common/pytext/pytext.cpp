/*
 * Writes numbers, strings and string lists the way Python's repr and fixed formatting do. The
 * float functions take their digits from std::to_chars, which ignores the locale, and share one
 * spelling for infinities and NaN. str_list_repr builds on str_repr, and integral_str on
 * format_fixed.
 */
#include "pytext/pytext.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kavu::pytext {

namespace {

// "inf", "-inf" or "nan" for a non-finite value, as Python writes them
// (Python never shows the sign of a NaN).
std::string non_finite_text(double x) {
    if (std::isnan(x)) return "nan";
    return std::signbit(x) ? "-inf" : "inf";
}

}  // namespace

// Takes the shortest digits that read back as x and places the decimal point by Python's rules, so
// 1500 becomes "1500.0" and 1e16 becomes "1e+16".
std::string float_repr(double x) {
    if (!std::isfinite(x)) return non_finite_text(x);

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    if (res.ec != std::errc{}) throw std::runtime_error("float_repr: to_chars failed");
    const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

    const bool negative = sci.front() == '-';
    const std::size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0));
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus has to be stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    const int ndigits = static_cast<int>(digits.size());
    // Value is 0.<digits> * 10**decpt.
    const int decpt = exponent + 1;

    std::string out = negative ? "-" : "";
    // Exponent form starts below 1e-4 and at 1e16. 0.0001 has decpt -3 and stays fixed; 0.00001
    // has -4 and becomes "1e-05".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        const int mag = std::abs(e);
        // Python writes at least two exponent digits.
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (decpt <= 0) {
        out += "0.";
        // 0.00123 has the digits 123 and decpt -2, giving "0." + "00" + "123".
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt < ndigits) {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    } else {
        out += digits;
        // Whole numbers are padded up to the point: digits 15 with decpt 4 give "1500" and then
        // ".0". Zero takes this branch too and gives "0.0".
        out.append(static_cast<std::size_t>(decpt - ndigits), '0');
        out += ".0";
    }
    return out;
}

// Rounds the exact binary value, not its short decimal text: 2.675 with two decimals gives "2.67",
// since the stored double lies just below it.
std::string format_fixed(double x, int precision) {
    if (precision < 0) throw std::invalid_argument("format_fixed: negative precision");
    if (!std::isfinite(x)) return non_finite_text(x);
    // The largest double has 309 integral digits; add sign, point and decimals.
    std::string buf(320 + static_cast<std::size_t>(precision), '\0');
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, precision);
    if (res.ec != std::errc{}) throw std::runtime_error("format_fixed: to_chars failed");
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

std::string int_str(std::int64_t n) { return std::to_string(n); }

// Meant for whole values. Going through format_fixed and not an integer type lets it print numbers
// beyond 64 bits, such as 1e22, in full.
std::string integral_str(double x) {
    if (x == 0.0) return "0";  // also -0.0
    return format_fixed(x, 0);
}

double round_half_even(double x) {
    if (!std::isfinite(x)) return x;
    double rounded = std::round(x);
    // std::round moves ties away from zero, so a tie is redone on half the value to reach the even
    // neighbour: 2.5 gives 2 * round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

std::string str_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one. With both
    // present, single quotes enclose it and the inner ones are escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    static constexpr char kHexDigits[] = "0123456789abcdef";

    std::string out(1, quote);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xf];
        } else {
            // Bytes from 0x80 up are copied as they are, which keeps UTF-8 sequences whole.
            out += ch;
        }
    }
    out += quote;
    return out;
}

std::string str_list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += str_repr(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace kavu::pytext
