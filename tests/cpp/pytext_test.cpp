// Python's text forms of numbers, strings and lists, and its rounding.  Every
// expected value below is what CPython prints for the same input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pytext/pytext.hpp"

namespace kavu::pytext {
namespace {

// Checks the text forms and the rounding of the pytext functions against what Python gives. Most
// groups pair a small case struct with a fixture class and one TEST_P body, and the
// INSTANTIATE_TEST_SUITE_P table after it supplies the rows, so adding a case means adding a row.
// Texts are compared whole, except for the huge fixed values, where length, head and tail stand
// for several hundred digits. Inputs that do not fit a table, such as a NaN result or an expected
// exception, have a TEST of their own.
constexpr double INF = std::numeric_limits<double>::infinity();
// std::nan is not a constexpr function, hence const here. Negating the value flips its sign bit,
// which the tables use to check that no minus sign is printed.
const double NAN_VALUE = std::nan("");

struct ReprCase {
    double value;
    const char* text;
};

class FloatRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(FloatRepr, MatchesPythonRepr) { EXPECT_EQ(float_repr(GetParam().value), GetParam().text); }

// The text is the shortest one that reads back as the same double, so 0.1 stays short while
// 0.30000000000000004 needs all 17 digits. Near 1e16 doubles are 2 apart: 9.999999999999999e15
// lies midway between 9999999999999998 and 1e16, is stored as 1e16, and so prints in scientific
// form.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatRepr,
    ::testing::Values(
        ReprCase{1.0, "1.0"}, ReprCase{0.0, "0.0"}, ReprCase{-0.0, "-0.0"}, ReprCase{0.1, "0.1"}, ReprCase{0.3, "0.3"},
        ReprCase{-2.5, "-2.5"}, ReprCase{100.0, "100.0"}, ReprCase{1234.5678, "1234.5678"},
        ReprCase{123456.789, "123456.789"}, ReprCase{1.0 / 3.0, "0.3333333333333333"},
        ReprCase{0.30000000000000004, "0.30000000000000004"}, ReprCase{250.00000000000003, "250.00000000000003"},
        // Fixed notation down to 1e-4, scientific below it.
        ReprCase{0.0001, "0.0001"}, ReprCase{0.00012345, "0.00012345"}, ReprCase{1e-05, "1e-05"},
        ReprCase{-1.5e-07, "-1.5e-07"}, ReprCase{0.0001 * 0.99, "9.900000000000001e-05"}, ReprCase{5e-324, "5e-324"},
        // Fixed notation up to 16 integral digits, scientific from 1e16.
        ReprCase{1234567890123456.0, "1234567890123456.0"}, ReprCase{9999999999999998.0, "9999999999999998.0"},
        ReprCase{9.999999999999999e15, "1e+16"}, ReprCase{1e16, "1e+16"}, ReprCase{1.5e16, "1.5e+16"},
        ReprCase{12345678901234567.0, "1.2345678901234568e+16"},
        ReprCase{123456789012345678.0, "1.2345678901234568e+17"}, ReprCase{1e22, "1e+22"},
        ReprCase{1.5e300, "1.5e+300"}, ReprCase{1.7976931348623157e308, "1.7976931348623157e+308"},
        // Python never shows the sign of a NaN.
        ReprCase{INF, "inf"}, ReprCase{-INF, "-inf"}, ReprCase{NAN_VALUE, "nan"}, ReprCase{-NAN_VALUE, "nan"}));

// The precision counts the digits after the point; with 0 there is no point either, as in "2" for
// 2.5.
struct FixedCase {
    double value;
    int precision;
    const char* text;
};

class FormatFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixed, MatchesPythonFormat) {
    EXPECT_EQ(format_fixed(GetParam().value, GetParam().precision), GetParam().text);
}

// Rounded from the exact binary value, so 2.675 (really 2.67499...) goes down
// and exact halves go to the even neighbour; a negative value that rounds to
// zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatFixed,
    ::testing::Values(FixedCase{2.5, 0, "2"}, FixedCase{3.5, 0, "4"}, FixedCase{0.5, 0, "0"}, FixedCase{1.5, 0, "2"},
                      FixedCase{-2.5, 0, "-2"}, FixedCase{-0.4, 0, "-0"}, FixedCase{-0.001, 0, "-0"},
                      FixedCase{-0.0, 0, "-0"}, FixedCase{1234567.891, 0, "1234568"},
                      FixedCase{-1234567.5, 0, "-1234568"}, FixedCase{1e22, 0, "10000000000000000000000"},
                      FixedCase{12.5, 2, "12.50"}, FixedCase{0.125, 2, "0.12"}, FixedCase{0.375, 2, "0.38"},
                      FixedCase{2.675, 2, "2.67"}, FixedCase{1.005, 2, "1.00"}, FixedCase{0.005, 2, "0.01"},
                      FixedCase{-0.001, 2, "-0.00"}, FixedCase{123.456, 2, "123.46"}, FixedCase{0.0, 2, "0.00"},
                      FixedCase{1e20, 2, "100000000000000000000.00"}, FixedCase{INF, 0, "inf"},
                      FixedCase{-INF, 2, "-inf"}, FixedCase{-NAN_VALUE, 0, "nan"}, FixedCase{-NAN_VALUE, 2, "nan"}));

// The digit count covers everything before the point, a minus sign included, so the lowest double
// has 310 where the highest has 309. The head is the first 20 characters and the tail the last 6,
// decimals included.
struct HugeCase {
    double value;
    std::size_t integral_digits;
    const char* head;
    const char* tail;
};

class FormatFixedHuge : public ::testing::TestWithParam<HugeCase> {};

// Every integral digit of the binary value, not a rounded 17-digit prefix.
TEST_P(FormatFixedHuge, HasEveryIntegralDigit) {
    const std::string text = format_fixed(GetParam().value, 2);
    // The 3 are the point and the two decimals: 301 + 3 = 304 characters for 1e300.
    EXPECT_EQ(text.size(), GetParam().integral_digits + 3);
    EXPECT_EQ(text.substr(0, 20), GetParam().head);
    EXPECT_EQ(text.substr(text.size() - 6), GetParam().tail);
}

// In the negative row the sign takes one of the 20 head characters, so its head shows one digit
// less than that of the positive row.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatFixedHuge,
    ::testing::Values(HugeCase{1e300, 301, "10000000000000000525", "160.00"},
                      HugeCase{std::numeric_limits<double>::max(), 309, "17976931348623157081", "368.00"},
                      HugeCase{-std::numeric_limits<double>::max(), 310, "-1797693134862315708", "368.00"}));

// A negative precision is reported as an exception and not treated as 0.
TEST(FormatFixed, RefusesNegativePrecision) { EXPECT_THROW(format_fixed(1.0, -1), std::invalid_argument); }

// The lowest value has a magnitude one above the highest, so an implementation that negates first
// and then writes the digits would overflow on it.
TEST(IntStr, Int64Range) {
    EXPECT_EQ(int_str(0), "0");
    EXPECT_EQ(int_str(-15), "-15");
    EXPECT_EQ(int_str(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(int_str(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

struct IntegralCase {
    double value;
    const char* text;
};

class IntegralStr : public ::testing::TestWithParam<IntegralCase> {};

// str(int(x)): exact for any size, and int(-0.0) is 0 without a sign.
TEST_P(IntegralStr, MatchesStrOfInt) { EXPECT_EQ(integral_str(GetParam().value), GetParam().text); }

// 1e20 and 1e30 lie beyond the 64-bit range, so int_str cannot stand in for this function. The
// digits after the first 1 and its zeros in the 1e30 text belong to the double nearest to 1e30.
INSTANTIATE_TEST_SUITE_P(Values, IntegralStr,
                         ::testing::Values(IntegralCase{0.0, "0"}, IntegralCase{-0.0, "0"}, IntegralCase{40.0, "40"},
                                           IntegralCase{-3.0, "-3"}, IntegralCase{1e20, "100000000000000000000"},
                                           IntegralCase{1e30, "1000000000000000019884624838656"}));

struct RoundCase {
    double value;
    double rounded;
};

class RoundHalfEven : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundHalfEven, MatchesPythonRound) { EXPECT_EQ(round_half_even(GetParam().value), GetParam().rounded); }

// 2.4999999999999996 and 2.5000000000000004 are the doubles next to the tie, and each goes to its
// own side. 4503599627370497 is 2**52 + 1, where doubles are 1 apart: adding 0.5 and taking the
// floor would give ...498, but a whole number must come back unchanged.
INSTANTIATE_TEST_SUITE_P(Values, RoundHalfEven,
                         ::testing::Values(RoundCase{2.5, 2.0}, RoundCase{7.5, 8.0}, RoundCase{-2.5, -2.0},
                                           RoundCase{0.5, 0.0}, RoundCase{-0.5, -0.0}, RoundCase{3.125, 3.0},
                                           RoundCase{2.5000000000000004, 3.0}, RoundCase{2.4999999999999996, 2.0},
                                           RoundCase{4503599627370497.0, 4503599627370497.0}, RoundCase{INF, INF},
                                           RoundCase{-INF, -INF}));

// NaN is unequal to itself, so it cannot be a row of the table above, which compares with
// EXPECT_EQ.
TEST(RoundHalfEven, NanStaysNan) { EXPECT_TRUE(std::isnan(round_half_even(NAN_VALUE))); }

// The value is a C string and ends at its first zero byte, so a row cannot test a zero byte inside
// a text.
struct StrReprCase {
    const char* value;
    const char* text;
};

class StrRepr : public ::testing::TestWithParam<StrReprCase> {};

TEST_P(StrRepr, ChoosesQuotesAndEscapesAsInterpreter) { EXPECT_EQ(str_repr(GetParam().value), GetParam().text); }

// Single quotes are the rule. Double quotes are used when the text has a single quote and no
// double one; with both, single quotes stay and the inner one is escaped. Newline, tab and return
// get short escapes, other control bytes the \x form, and the UTF-8 bytes of a printable letter
// pass unchanged.
INSTANTIATE_TEST_SUITE_P(Values, StrRepr,
                         ::testing::Values(StrReprCase{"plots", "'plots'"}, StrReprCase{"", "''"},
                                           StrReprCase{"it's", "\"it's\""}, StrReprCase{"a\"b", "'a\"b'"},
                                           StrReprCase{"a'b\"c", R"('a\'b"c')"},
                                           StrReprCase{"x\\y\n\t\r\x01\x7f", R"('x\\y\n\t\r\x01\x7f')"},
                                           StrReprCase{"\xc3\xa9", "'\xc3\xa9'"}));

// Quotes are chosen for each element by itself, so one list can mix both kinds.
TEST(StrListRepr, FormsAsStrOfList) {
    EXPECT_EQ(str_list_repr({}), "[]");
    EXPECT_EQ(str_list_repr({"plots"}), "['plots']");
    EXPECT_EQ(str_list_repr({"plots", "beacons", "it's"}), "['plots', 'beacons', \"it's\"]");
}

}  // namespace
}  // namespace kavu::pytext
