// Text forms of numbers, strings and lists exactly as the Python interpreter
// writes them, and Python's rounding.
//
// Both extension modules build texts that the Python side of the application
// compares, stores or draws: error details and cache keys of the tile service,
// the labels of a survey plan.  Numbers inside them must read exactly as
// str()/repr()/format()/round() would produce them, so both modules take them
// from here.  Pure C++: no Python headers, no locale, no global state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::pytext {

// repr(x) / str(x) / f"{x}" of a Python float: the shortest decimal text that
// reads back as the same double.  Fixed notation while the decimal exponent
// lies in [-4, 16), otherwise scientific with at least two exponent digits; an
// integral fixed value gets ".0".
//   1.0 -> "1.0"   0.1 -> "0.1"   0.0001 -> "0.0001"   1e-05 -> "1e-05"
//   1e16 -> "1e+16"   -0.0 -> "-0.0"   inf -> "inf"   nan -> "nan"
std::string float_repr(double x);

// format(x, ".<precision>f") of a Python float: fixed point with exactly
// `precision` decimals, rounded from the exact binary value with ties to even
// (2.5 -> "2", 3.5 -> "4" at precision 0), the sign kept for negative values
// that round to zero ("-0"), no grouping; "inf", "-inf" and "nan" (never
// "-nan") as Python writes them.  Throws std::invalid_argument for a negative
// `precision`.
std::string format_fixed(double x, int precision);

// str(n) of a Python int in the int64 range.
std::string int_str(std::int64_t n);

// str(int(x)) for a double holding an integral value of any size: every digit
// of the exact binary value, "0" for -0.0 (int(-0.0) is 0).
std::string integral_str(double x);

// round(x) of a Python float (halves to the even neighbour), as a double
// holding an integral value; inf and nan come back unchanged (Python raises
// for them when it makes the int, and so must the caller).
double round_half_even(double x);

// repr(s) of a Python str: single quotes unless the text contains a single
// quote and no double quote; backslash, the chosen quote, \t, \n, \r escaped,
// other ASCII control characters as \xNN.  Bytes >= 0x80 (UTF-8) pass through
// unchanged, which is what Python does for printable non-ASCII characters.
std::string str_repr(std::string_view s);

// str(list_of_str): "['plots', 'beacons']", "[]" for an empty list.
std::string str_list_repr(const std::vector<std::string>& items);

}  // namespace kavu::pytext
