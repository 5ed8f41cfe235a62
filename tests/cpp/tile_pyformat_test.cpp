// Python's text forms of numbers and lists.  Every expected string below is
// what CPython 3.8 prints for the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/pyformat.hpp"

namespace kavu::tiles {
namespace {

struct ReprCase {
    double value;
    const char* expected;
};

TEST(PythonFloatRepr, MatchesInterpreter) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The digits are the shortest that read back as the same double, so 0.0001 * 0.99 shows its
    // rounding error in the last place. Fixed notation keeps ".0" on whole numbers, while 1e+16
    // has no point. Zero keeps its sign, nan loses it.
    const ReprCase cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {2.5, "2.5"},
        {100.0, "100.0"},
        {12345.678, "12345.678"},
        {1.0 / 3.0, "0.3333333333333333"},
        // Fixed notation down to 1e-4, scientific below it.
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {-1.5e-07, "-1.5e-07"},
        {0.0001 * 0.99, "9.900000000000001e-05"},
        {5e-324, "5e-324"},
        // Fixed notation up to 16 integral digits, scientific from 1e16.
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e22, "1e+22"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
    };
    for (const ReprCase& c : cases) EXPECT_EQ(python_float_repr(c.value), c.expected) << c.expected;
}

struct FixedCase {
    double value;
    int precision;
    const char* expected;
};

TEST(PythonFormatFixed, RoundsBinaryValueHalfToEven) {
    // A tie exists only when the binary value is exactly half-way: 0.125 lies between 0.12 and
    // 0.13 and goes to the even digit 2, 0.375 goes to 0.38. The sign survives rounding to zero,
    // so -0.4 gives "-0".
    const FixedCase cases[] = {
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {-2.5, 0, "-2"},
        {-0.4, 0, "-0"},
        {-0.0, 0, "-0"},
        {1234567.891, 0, "1234568"},
        {-1234567.5, 0, "-1234568"},
        {1e22, 0, "10000000000000000000000"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        // 2.675 and 1.005 lie just below the half in binary.
        {2.675, 2, "2.67"},
        {1.005, 2, "1.00"},
        {-0.001, 2, "-0.00"},
        {123.456, 2, "123.46"},
        {0.0, 2, "0.00"},
        {std::numeric_limits<double>::infinity(), 0, "inf"},
        {-std::numeric_limits<double>::infinity(), 2, "-inf"},
        {-std::nan(""), 0, "nan"},
    };
    for (const FixedCase& c : cases)
        EXPECT_EQ(python_format_fixed(c.value, c.precision), c.expected)
            << c.value << " with precision " << c.precision;
}

// The largest double is about 1.797e308, which has 309 integral digits. The point and two decimals
// make 312 characters, so the result must not be cut to a small fixed buffer.
TEST(PythonFormatFixed, HugeValueHasAllIntegralDigits) {
    const std::string text = python_format_fixed(std::numeric_limits<double>::max(), 2);
    EXPECT_EQ(text.size(), 309u + 3u);
    EXPECT_EQ(text.substr(0, 6), "179769");
    EXPECT_EQ(text.substr(text.size() - 3), ".00");
}

// Single quotes are the default. Double quotes are used only when the text has a single quote and
// no double one; with both present, single quotes stay and the inner one is escaped.
TEST(PythonStrRepr, ChoosesQuotesAndEscapesAsInterpreter) {
    EXPECT_EQ(python_str_repr("plots"), "'plots'");
    EXPECT_EQ(python_str_repr("it's"), "\"it's\"");
    EXPECT_EQ(python_str_repr("a\"b"), "'a\"b'");
    EXPECT_EQ(python_str_repr("a'b\"c"), R"('a\'b"c')");
    // The expected text is a raw string, so its backslashes are real characters: newline and tab
    // get their short escapes, other control characters \x and two hex digits.
    EXPECT_EQ(python_str_repr("x\\y\n\t\x01\x7f"), R"('x\\y\n\t\x01\x7f')");
    // The two bytes are one printable UTF-8 character, which must pass through whole and not be
    // escaped byte by byte.
    EXPECT_EQ(python_str_repr("\xc3\xa9"), "'\xc3\xa9'");
}

// Each element takes its repr form, quotes included, and ", " joins them; an empty list leaves
// just the brackets.
TEST(PythonStrListRepr, FormsAsStrOfList) {
    EXPECT_EQ(python_str_list_repr({}), "[]");
    EXPECT_EQ(python_str_list_repr({"plots", "beacons"}), "['plots', 'beacons']");
}

}  // namespace
}  // namespace kavu::tiles
