// The endpoints' answers to a failed database step, and the XYZ refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/query_failure.hpp"
#include "core/tile_request.hpp"

namespace kavu::tile_gate::core {
namespace {

using Kind = QueryFailureKind;

// Each row holds its own copy of the endpoint's answers, and `endpoint` serves only to name the
// row in a failed check.
struct FailureCase {
    const char* endpoint;
    QueryFailureAnswers answers;
    Kind kind;
    int status;
    const char* detail;
    const char* log;  // with the exception's text "boom"
};

TEST(QueryFailures, EachEndpointAnswersEachKindWithItsOwnTexts) {
    // The tile name and the zoom are separate arguments because they end up in different places:
    // the name in the log lines, the zoom in the detail the client gets on a time-out.
    const QueryFailureAnswers xyz = xyz_query_failures("plots/9/261/246", 9);
    const QueryFailureAnswers bbox = bbox_query_failures("lgas");
    const QueryFailureAnswers centroid = centroid_query_failures("beacons");
    const QueryFailureAnswers tilejson = tilejson_query_failures("plots");
    // The exception's text appears only in log lines, never in a detail, so clients do not see it.
    // Time-out lines leave it out too: "boom" is passed for them as well but must not show.
    const FailureCase cases[] = {
        {"xyz", xyz, Kind::Timeout, 408, "Tile generation timeout at zoom 9",
         "Timeout generating tile plots/9/261/246"},
        {"xyz", xyz, Kind::Database, 500, "Database error", "Database error for tile plots/9/261/246: boom"},
        {"xyz", xyz, Kind::Other, 500, "Internal server error", "Unexpected error for tile plots/9/261/246: boom"},
        {"bbox", bbox, Kind::Timeout, 408, "Query timeout", "Timeout generating bbox tile for lgas"},
        // No database clause: a database error is one of the others.
        {"bbox", bbox, Kind::Database, 500, "Internal server error", "Error generating bbox tile for lgas: boom"},
        {"bbox", bbox, Kind::Other, 500, "Internal server error", "Error generating bbox tile for lgas: boom"},
        {"centroid", centroid, Kind::Timeout, 408, "Centroid calculation timeout",
         "Timeout calculating centroid for beacons"},
        {"centroid", centroid, Kind::Database, 500, "Database error", "Error calculating centroid for beacons: boom"},
        {"centroid", centroid, Kind::Other, 500, "Database error", "Error calculating centroid for beacons: boom"},
        {"tilejson", tilejson, Kind::Timeout, 408, "Layer description timeout", "Timeout describing layer plots"},
        {"tilejson", tilejson, Kind::Other, 500, "Database error", "Error describing layer plots: boom"},
    };
    for (const FailureCase& c : cases) {
        // `answer` picks by kind, and a database failure falls back to the answer for Other when
        // the endpoint has no database answer. The reference is used only while `c` is alive.
        const FailureAnswer& a = c.answers.answer(c.kind);
        EXPECT_EQ(a.error, (HttpError{c.status, c.detail})) << c.endpoint << " " << static_cast<int>(c.kind);
        EXPECT_EQ(failure_log_line(a, "boom"), c.log) << c.endpoint << " " << static_cast<int>(c.kind);
    }
    // Only the XYZ answers have a separate database entry here. The centroid's "Database error"
    // can mislead: it is the detail of its answer for Other, so unexpected exceptions get it as
    // well.
    EXPECT_TRUE(xyz.database.has_value());
    EXPECT_FALSE(bbox.database.has_value());
    EXPECT_FALSE(centroid.database.has_value());
}

// An empty `expected` means the request is not refused and may go on.
struct TileRefusalCase {
    bool in_catalogue;
    std::int64_t z, x, y;
    std::optional<HttpError> expected;
};

TEST(TileRequest, LayerBeforeCoordinates) {
    // The flag alone tells whether the layer is known, so the same name "roads" passes in the
    // first row and is 404 in the second. Zoom 14 has 16384 columns and rows, so 8529/7783 lies
    // inside; zoom 2 has columns 0 to 3, so x=4 is just outside.
    const TileRefusalCase cases[] = {
        {true, 14, 8529, 7783, std::nullopt},
        {false, 14, 8529, 7783, HttpError{404, "Layer 'roads' not found"}},
        // An unknown layer is 404 even with coordinates outside the pyramid.
        {false, 0, -1, 5, HttpError{404, "Layer 'roads' not found"}},
        {true, 0, 0, 0, HttpError{400, "Invalid tile coordinates: z=0, x=0, y=0"}},
        {true, 21, 0, 0, HttpError{400, "Invalid tile coordinates: z=21, x=0, y=0"}},
        {true, 2, 4, 0, HttpError{400, "Invalid tile coordinates: z=2, x=4, y=0"}},
    };
    for (const TileRefusalCase& c : cases) {
        // The check takes each coordinate twice, as a number to test and as text for the message.
        // Here the texts are made from the numbers, so the two agree; a caller may pass the text
        // as it was given.
        const std::string zs = std::to_string(c.z), xs = std::to_string(c.x), ys = std::to_string(c.y);
        EXPECT_EQ(check_tile_request(c.in_catalogue, "roads", c.z, c.x, c.y, zs, xs, ys), c.expected)
            << c.in_catalogue << " " << zs << "/" << xs << "/" << ys;
    }
}

}  // namespace
}  // namespace kavu::tile_gate::core
