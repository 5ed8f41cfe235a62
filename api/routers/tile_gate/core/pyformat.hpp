// Text forms of numbers and lists exactly as the Python interpreter writes them.
//
// The tile service builds several texts (error details, cache keys) that the
// Python side of the application compares or stores, so numbers inside them
// must read exactly as Python's str()/repr()/format() would produce them.
// Everything here is pure and locale-independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::tiles {

// repr(x) / str(x) of a Python float: the shortest decimal text that reads
// back as the same double.  Fixed notation while the decimal exponent lies in
// [-4, 16), otherwise scientific with at least two exponent digits; an
// integral fixed value gets ".0".
//   1.0 -> "1.0"   0.1 -> "0.1"   0.0001 -> "0.0001"   1e-05 -> "1e-05"
//   1e16 -> "1e+16"   -0.0 -> "-0.0"   inf -> "inf"   nan -> "nan"
std::string python_float_repr(double x);

// format(x, ".<precision>f") of a Python float: fixed point with exactly
// `precision` decimals, rounded from the exact binary value with ties to even
// (2.5 -> "2", 3.5 -> "4" at precision 0), the sign kept for negative values
// that round to zero ("-0"), no grouping; "inf", "-inf" and "nan" (never
// "-nan") as Python writes them.  `precision` must be >= 0.
std::string python_format_fixed(double x, int precision);

// str(n) of a Python int in the int64 range.
std::string python_int_str(std::int64_t n);

// repr(s) of a Python str: single quotes unless the text contains a single
// quote and no double quote; backslash, the chosen quote, \t, \n, \r escaped,
// other ASCII control characters as \xNN.  Bytes >= 0x80 (UTF-8) pass through
// unchanged, which is what Python does for printable non-ASCII characters.
std::string python_str_repr(std::string_view s);

// str(list_of_str): "['plots', 'beacons']", "[]" for an empty list.
std::string python_str_list_repr(const std::vector<std::string>& items);

}  // namespace kavu::tiles
