// The XYZ tile query text and its refusals.
//
// The expected whole texts are the golden files of tests/golden/sql, shared
// with the pytest suites.  Several lines carry trailing blanks that matter:
// "        WHERE " before the exact filter, the line of eight blanks after it,
// and the closing line of four blanks.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/mvt_sql.hpp"
#include "default_layers.hpp"
#include "golden_sql.hpp"

namespace kavu::tile_gate::core {
namespace {

struct FullTextCase {
    const char* layer;
    std::optional<std::int64_t> zoom;
    const char* golden;
    ZoomConfig record;
};

TEST(MvtSql, WholeTextForSelectedLayersAndZooms) {
    const FullTextCase cases[] = {
        {"plots", 8, "mvt_plots_z8.sql", {250, 5000, 256, 7200}},
        // The record keeps the band's 20000 although the text says LIMIT 15000.
        {"beacons", 16, "mvt_beacons_z16.sql", {0, 20000, 16, 1800}},
        {"lgas", 5, "mvt_lgas_z5.sql", {500, 3000, 256, 7200}},
        // Omitted zoom: zoom-10 settings, exact filter.
        {"plots", std::nullopt, "mvt_plots_no_zoom.sql", {100, 8000, 256, 7200}},
    };
    for (const FullTextCase& c : cases) {
        const MvtQuery q = generate_mvt_sql(default_layer(c.layer), c.zoom);
        EXPECT_EQ(q.sql, golden_sql(c.golden)) << c.layer << " at " << (c.zoom ? std::to_string(*c.zoom) : "None");
        EXPECT_EQ(q.zoom_config, c.record) << c.layer;
    }
}

// Returns the line of `sql` that begins with `prefix` after its indentation.
std::string line_starting(const std::string& sql, const std::string& prefix) {
    std::size_t start = 0;
    while (start <= sql.size()) {
        const std::size_t end = std::min(sql.find('\n', start), sql.size());
        const std::string line = sql.substr(start, end - start);
        const std::size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos && line.compare(text, prefix.size(), prefix) == 0) return line;
        start = end + 1;
    }
    return "<no line starting with " + prefix + ">";
}

constexpr const char* ONE_LINE_FILTER =
    R"(        WHERE "geometry" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))";
constexpr const char* EXACT_FILTER_HEAD = "        WHERE ";

struct FilterCase {
    const char* layer;
    std::optional<std::int64_t> zoom;
    bool one_line;
    const char* limit_line;
};

TEST(MvtSql, SpatialFilterFollowsZoomAsPassed) {
    const FilterCase cases[] = {
        {"lgas", 5, true, "        LIMIT 3000"},
        {"lgas", 6, true, "        LIMIT 3000"},
        {"lgas", 7, false, "        LIMIT 5000"},
        {"cadzones", 4, true, "        LIMIT 2000"},
        {"lgas", std::nullopt, false, "        LIMIT 8000"},
        // Zoom 0 is asked of the policy as 10 but keeps the one-line filter.
        {"cadzones", 0, true, "        LIMIT 8000"},
        {"districts", 20, false, "        LIMIT 15000"},
    };
    for (const FilterCase& c : cases) {
        const std::string sql = generate_mvt_sql(default_layer(c.layer), c.zoom).sql;
        const std::string where = line_starting(sql, "WHERE ");
        if (c.one_line)
            EXPECT_EQ(where, ONE_LINE_FILTER) << c.layer << " " << c.zoom.value_or(-999);
        else
            EXPECT_EQ(where, EXACT_FILTER_HEAD) << c.layer << " " << c.zoom.value_or(-999);
        EXPECT_EQ(sql.find("ST_Intersects") != std::string::npos, !c.one_line) << c.layer;
        EXPECT_EQ(line_starting(sql, "LIMIT "), c.limit_line) << c.layer;
    }
}

TEST(MvtSql, ZoomZeroUsesZoomTenRecordForPlots) {
    const MvtQuery q = generate_mvt_sql(default_layer("plots"), 0);
    EXPECT_EQ(q.zoom_config, (ZoomConfig{100, 8000, 256, 7200}));
    EXPECT_EQ(line_starting(q.sql, "WHERE "),
              R"(        WHERE "GEOMETRY" && ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857))");
}

struct RefusalCase {
    const char* layer;
    std::optional<std::int64_t> zoom;
    QueryError::Kind kind;
    const char* message;
};

TEST(MvtSql, RefusalsCarryTheirTexts) {
    using Kind = QueryError::Kind;
    const RefusalCase cases[] = {
        {"plots", 7, Kind::NotAvailableAtZoom, "Layer plots not available at zoom level 7"},
        {"beacons", std::nullopt, Kind::NotAvailableAtZoom, "Layer beacons not available at zoom level None"},
        // Zoom 0 is asked as 10, below the beacons' 12, but the text shows 0.
        {"beacons", 0, Kind::NotAvailableAtZoom, "Layer beacons not available at zoom level 0"},
        {"lgas", -3, Kind::NotAvailableAtZoom, "Layer lgas not available at zoom level -3"},
    };
    for (const RefusalCase& c : cases) {
        try {
            generate_mvt_sql(default_layer(c.layer), c.zoom);
            ADD_FAILURE() << "no refusal for " << c.message;
        } catch (const QueryError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.kind(), c.kind) << c.message;
            EXPECT_EQ(e.layer_name(), c.layer);
        }
    }
}

// The query is written from the record it is given: another name, other
// columns and a higher minimum zoom all show.
TEST(MvtSql, FollowsTheRecordItIsGiven) {
    Layer parcels = default_layer("plots");
    parcels.name = "parcels";
    parcels.table = R"("GIS"."PARCEL")";
    parcels.id_col = R"("PID")";
    parcels.geom_col = R"("SHAPE")";
    parcels.properties = {R"("PID")", R"("OWNER")"};
    parcels.min_zoom = 14;
    const MvtQuery q = generate_mvt_sql(parcels, 14);
    EXPECT_EQ(line_starting(q.sql, "SELECT ST_AsMVT"),
              "    SELECT ST_AsMVT(mvt_data, 'parcels', 4096, 'mvt_geom') AS mvt");
    EXPECT_EQ(line_starting(q.sql, "SELECT \"PID\""), R"(        SELECT "PID", "OWNER",)");
    EXPECT_EQ(line_starting(q.sql, "\"PID\" AS"), R"(            "PID" AS feature_id,)");
    EXPECT_EQ(line_starting(q.sql, "FROM \""), R"(        FROM "GIS"."PARCEL")");
    EXPECT_EQ(
        line_starting(q.sql, "ORDER BY"),
        R"(        ORDER BY ST_Area("SHAPE") DESC, ((("PID"::bigint & 4294967295) * 1640531527) & 4294967295), "PID")");
    EXPECT_EQ(q.zoom_config, (ZoomConfig{10, 15000, 64, 1800}));
    EXPECT_THROW(generate_mvt_sql(parcels, 13), QueryError);
    EXPECT_EQ(mvt_zoom_config(13, parcels.min_zoom), std::nullopt);
    EXPECT_EQ(mvt_zoom_config(std::nullopt, 10), (ZoomConfig{100, 8000, 256, 7200}));
    EXPECT_EQ(mvt_zoom_config_real(0.0, 11), std::nullopt);  // 0.0 is asked as 10
}

TEST(MvtSql, RefusalIsAnInvalidArgument) {
    // The binding relies on this base to surface the refusal as ValueError.
    EXPECT_THROW(generate_mvt_sql(default_layer("plots"), 3), std::invalid_argument);
}

TEST(MvtSql, NotAvailableMessageFromCallersZoomText) {
    EXPECT_EQ(not_available_at_zoom_message("lgas", std::string_view("-100000000000000000000")),
              "Layer lgas not available at zoom level -100000000000000000000");
    EXPECT_EQ(not_available_at_zoom_message("lgas", std::nullopt), "Layer lgas not available at zoom level None");
}

}  // namespace
}  // namespace kavu::tile_gate::core
