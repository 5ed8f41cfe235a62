// Bounding-box tiles: area arithmetic, request checks, cache key and queries.
// Expected doubles are the values CPython computes for the same expression.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "core/bbox.hpp"
#include "default_layers.hpp"
#include "golden_sql.hpp"

namespace kavu::tile_gate::core {

// Checks the steps a bounding-box tile request depends on: the area, the order of refusals, the
// feature limit, the choice to simplify, the cache key and the SQL texts. The area arithmetic
// matters beyond its own test, because the size limit and the simplify threshold both turn on its
// last bits. Most tests loop over a local table and stream the inputs into the failure message, so
// a failing row can be told apart. PrintTo gives GoogleTest a readable form of an HttpError,
// status first and detail after it, for those messages.
void PrintTo(const HttpError& e, std::ostream* os) { *os << e.status << " " << e.detail; }

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

struct AreaCase {
    double minx, miny, maxx, maxy;
    double expected;
};

// The expected values include the rounding of each subtraction and of the product: a box 0.1 by
// 0.1 at the origin gives 0.010000000000000002, the same box at 7.25, 9.0 gives
// 0.009999999999999929. A width beyond the double range becomes infinity and not an error.
TEST(BboxArea, SameDoubleAsInterpreter) {
    const AreaCase cases[] = {
        {0.0, 0.0, 1.0, 1.0, 1.0},
        {0.1, 0.2, 0.3, 0.7, 0x1.9999999999998p-4},  // 0.09999999999999998
        {0.0, 0.0, 0.1, 0.1, 0.010000000000000002},
        {7.25, 9.0, 7.35, 9.1, 0.009999999999999929},
        // Corners in any order: the absolute value.
        {2.0, 0.0, 1.0, 0.5, 0.5},
        {1.0, 0.5, 2.0, 0.0, 0.5},
        {-1e308, 0.0, 1e308, 1.0, INFINITE},
    };
    for (const AreaCase& c : cases)
        EXPECT_EQ(calculate_bbox_area_degrees(c.minx, c.miny, c.maxx, c.maxy), c.expected)
            << c.minx << " " << c.miny << " " << c.maxx << " " << c.maxy;
    // NaN equals nothing, itself included, so this case needs isnan and stands outside the table.
    EXPECT_TRUE(std::isnan(calculate_bbox_area_degrees(NOT_A_NUMBER, 0, 1, 1)));
}

// An empty expected value means that the request is accepted.
struct CheckCase {
    const char* layer;
    std::int64_t srid;
    double minx, miny, maxx, maxy;
    std::optional<HttpError> expected;
};

const HttpError BAD_SRID{400, "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"};
const HttpError BAD_LON{400, "Invalid longitude values"};
const HttpError BAD_LAT{400, "Invalid latitude values"};
const HttpError TOO_LARGE{400, "Bounding box too large. Maximum area: 1.0 square degrees"};

// The order is layer, SRID, longitude, latitude, area, and rows with several faults pin it down:
// 200 and 100 as corner values report the longitude. NaN must be refused for 4326; a test for
// "below -180 or above 180" would let it through, since both comparisons are false.
TEST(BboxCheck, FirstFailingTestWins) {
    const CheckCase cases[] = {
        {"plots", 4326, 7.0, 9.0, 7.1, 9.1, std::nullopt},
        {"plots", 4326, 0.0, 0.0, 1.0, 1.0, std::nullopt},  // exactly 1.0 is accepted
        {"plots", 4326, 0.0, 0.0, 1.0, 1.0000001, TOO_LARGE},
        {"plots", 4326, 7.1, 9.0, 7.0, 9.1, std::nullopt},           // unordered corners pass
        {"lgas", 4326, -180.0, -90.0, -179.0, -89.0, std::nullopt},  // bounds included
        {"lgas", 4326, 179.5, 89.5, 180.0, 90.0, std::nullopt},
        {"lgas", 4326, -180.1, 0.0, 0.0, 0.1, BAD_LON},
        {"lgas", 4326, 0.0, 0.0, 180.5, 0.1, BAD_LON},
        {"lgas", 4326, 0.0, -91.0, 0.1, 0.0, BAD_LAT},
        {"lgas", 4326, 0.0, 0.0, 0.1, 90.01, BAD_LAT},
        {"lgas", 4326, NOT_A_NUMBER, 0.0, 0.1, 0.1, BAD_LON},
        {"lgas", 4326, 0.0, 0.0, 0.1, NOT_A_NUMBER, BAD_LAT},
        // Longitude before latitude before area.
        {"lgas", 4326, 200.0, 100.0, 300.0, 200.0, BAD_LON},
        {"lgas", 4326, 0.0, 100.0, 50.0, 200.0, BAD_LAT},
        // 3857: no coordinate test at all.
        {"plots", 3857, -20037508.34, -20037508.34, 20037508.34, 20037508.34, std::nullopt},
        {"plots", 3857, 500.0, NOT_A_NUMBER, -500.0, 1e300, std::nullopt},
        // Layer before SRID before coordinates.
        {"roads", 9999, 999.0, 999.0, 999.0, 999.0, HttpError{404, "Layer 'roads' not found"}},
        {"plots", 9999, 999.0, 999.0, 999.0, 999.0, BAD_SRID},
        {"plots", 0, 0.0, 0.0, 0.1, 0.1, BAD_SRID},
    };
    // The limit stays at its default here, so that only the layer, the SRID and the coordinates
    // decide the result.
    for (const CheckCase& c : cases)
        EXPECT_EQ(check_bbox_request(is_default_layer(c.layer), c.layer, c.srid, c.minx, c.miny, c.maxx, c.maxy,
                                     BBOX_DEFAULT_MAX_FEATURES),
                  c.expected)
            << c.layer << " srid " << c.srid << " " << c.minx << " " << c.miny << " " << c.maxx << " " << c.maxy;
}

// A negative limit is refused as the client's mistake, after every other
// check; zero and limits beyond the cap pass (and are clamped later).
TEST(BboxCheck, NegativeFeatureLimitIsRefusedLast) {
    const HttpError negative{400, "max_features must not be negative"};
    const std::pair<std::int64_t, std::optional<HttpError>> cases[] = {
        {-1, negative},        {std::numeric_limits<std::int64_t>::min(), negative},     {0, std::nullopt},
        {15001, std::nullopt}, {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& [limit, expected] : cases)
        EXPECT_EQ(check_bbox_request(true, "plots", 3857, 0, 0, 1, 1, limit), expected) << limit;
    // These two requests each have a second fault beside the limit of -1, and the other fault must
    // be the one reported: first the unknown layer, then the longitude of 200.
    EXPECT_EQ(check_bbox_request(false, "roads", 3857, 0, 0, 1, 1, -1), (HttpError{404, "Layer 'roads' not found"}));
    EXPECT_EQ(check_bbox_request(true, "plots", 4326, 0, 0, 200, 1, -1), (HttpError{400, "Invalid longitude values"}));
}

// Only the upper side is cut, at 15000. Zero and negative limits come back unchanged, so refusing
// a negative one is left to check_bbox_request.
TEST(BboxMaxFeatures, ClampedAboveOnly) {
    EXPECT_EQ(clamp_bbox_max_features(100000), 15000);
    EXPECT_EQ(clamp_bbox_max_features(15000), 15000);
    EXPECT_EQ(clamp_bbox_max_features(5000), 5000);
    EXPECT_EQ(clamp_bbox_max_features(0), 0);
    EXPECT_EQ(clamp_bbox_max_features(-7), -7);
}

TEST(BboxCacheKey, WholeMetresTiesToEvenAndPlainFields) {
    // The fields are layer, the four box values, limit and flag. 2.5 becomes 2 and 3.5 becomes 4,
    // and -0.4 keeps its sign as "-0". The flag is written as Python writes a bool, with a capital
    // letter.
    EXPECT_EQ(bbox_cache_key("plots", -0.4, 2.5, 3.5, 812345.678, 15000, true, false),
              "bbox:plots:-0:2:4:812346:15000:True");
    EXPECT_EQ(bbox_cache_key("lgas", -1113194.9079327357, 1118889.9748579594, 0.0, 1.5, 0, false, false),
              "bbox:lgas:-1113195:1118890:0:2:0:False");
}

// The flag says what was asked, not what is drawn: a simplified tile and a
// raw one of the same working box must not share an entry.
TEST(BboxCacheKey, SimplifiedGeometryIsMarked) {
    const std::string raw = bbox_cache_key("plots", 1e6, 2e6, 1.1e6, 2.1e6, 5000, true, false);
    const std::string simplified = bbox_cache_key("plots", 1e6, 2e6, 1.1e6, 2.1e6, 5000, true, true);
    EXPECT_EQ(raw, "bbox:plots:1000000:2000000:1100000:2100000:5000:True");
    // The mark is added at the end, so the key of a raw tile has the same form as one without any
    // mark.
    EXPECT_EQ(simplified, raw + ":simplified");
}

struct SimplifyCase {
    bool simplify;
    std::int64_t srid;
    double minx, miny, maxx, maxy;
    bool expected;
};

// The area must be above 0.01, not equal to it, and the comparison uses the rounded double: two
// boxes of 0.1 by 0.1 fall on different sides of the limit because of where they lie.
TEST(BboxSimplifies, OnlyLargerWgs84BoxesWhenAsked) {
    const SimplifyCase cases[] = {
        {true, 4326, 7.0, 9.0, 7.1, 9.05, false},  // 0.005 square degrees
        {true, 4326, 7.0, 9.0, 7.2, 9.1, true},    // 0.02
        {false, 4326, 7.0, 9.0, 7.2, 9.1, false},
        {true, 4326, 0.0, 0.0, 0.1, 0.1, true},     // 0.010000000000000002 > 0.01
        {true, 4326, 7.25, 9.0, 7.35, 9.1, false},  // 0.009999999999999929
        {true, 3857, -2e7, -2e7, 2e7, 2e7, false},  // never for Web Mercator input
    };
    for (const SimplifyCase& c : cases)
        EXPECT_EQ(bbox_simplifies(c.simplify, c.srid, c.minx, c.miny, c.maxx, c.maxy), c.expected)
            << c.simplify << " " << c.srid << " " << c.minx << " " << c.miny << " " << c.maxx << " " << c.maxy;
}

// The limit is shown as "1.0" and not "1", the way Python prints a float; clients see this text in
// the 400 reply.
TEST(BboxTooLarge, ShowsTheConstantAsPythonFloat) {
    EXPECT_EQ(bbox_too_large_detail(), "Bounding box too large. Maximum area: 1.0 square degrees");
}

// The whole statement is compared, so a change of even a blank needs the matching golden text
// changed too. One layer covers the simplified form, another the raw one.
TEST(BboxMvtSql, WholeText) {
    EXPECT_EQ(bbox_mvt_sql(default_layer("plots"), true), golden_sql("bbox_plots_simplified.sql"));
    EXPECT_EQ(bbox_mvt_sql(default_layer("cadzones"), false), golden_sql("bbox_cadzones.sql"));
}

TEST(BboxTransformSql, WholeText) { EXPECT_EQ(BBOX_TRANSFORM_SQL, golden_sql("bbox_transform.sql")); }

}  // namespace
}  // namespace kavu::tile_gate::core
