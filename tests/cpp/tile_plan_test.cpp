// The tile plan: a request's refusal, first one wins, with the record read
// only as far as the plan gets; else its cache key, TTL, time-out and
// failure texts, and the tile statement built only when asked for.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "core/cache_keys.hpp"
#include "core/mvt_sql.hpp"
#include "core/query_failure.hpp"
#include "core/route_timeouts.hpp"
#include "core/tile_plan.hpp"
#include "default_layers.hpp"
#include "golden_sql.hpp"

namespace kavu::tile_gate::core {
namespace {

// A record of the default catalogue that counts its readings.
struct CountedRecord {
    // Counting the calls shows how far a plan got into the record. Both tests that use the
    // counters make a new object for each case, so a count belongs to one plan.
    int min_zoom_reads = 0, field_reads = 0;

    // The two readers capture `this`, so the CountedRecord must outlive the record it returns and
    // must not move meanwhile. The name is copied into each reader. `known` is settled here at
    // once and is not counted.
    LayerRecord of(const std::string& name) {
        LayerRecord record;
        record.known = is_default_layer(name);
        record.min_zoom = [this, name] {
            ++min_zoom_reads;
            return default_min_zoom(name);
        };
        // The minimum zoom arrives as an argument and replaces the catalogue's, so building the
        // layer needs no second call of `min_zoom` and the layer carries the value already read.
        record.fields = [this, name](double min_zoom) {
            ++field_reads;
            Layer layer = default_layer(name);
            layer.min_zoom = min_zoom;
            return layer;
        };
        return record;
    }
};

// A row fills either `error` or `reason`: an unknown layer and bad coordinates have an HTTP error
// and no reason, while a zoom below the minimum has a reason and a default HttpError.
struct RefusalCase {
    TileAddress address;
    TileRefusal::Kind kind;
    HttpError error;
    const char* reason;
    int min_zoom_reads, field_reads;
};

TEST(PlanTile, RefusesInOrderAndReadsTheRecordOnlyAsFarAsItGets) {
    using Kind = TileRefusal::Kind;
    // At zoom 3 the columns run from 0 to 7, so x=8 is the first one outside. Zooms 0 and 21 are
    // refused even for tile 0/0. In the row with texts, INT64_MAX is the number that is checked,
    // but the message shows the three strings instead.
    const RefusalCase cases[] = {
        // An unknown layer is refused before its coordinates are looked at.
        {{"roads", 0, 5, 5, {}}, Kind::UnknownLayer, {404, "Layer 'roads' not found"}, "", 0, 0},
        {{"plots", 0, 0, 0, {}}, Kind::InvalidCoords, {400, "Invalid tile coordinates: z=0, x=0, y=0"}, "", 0, 0},
        {{"plots", 21, 0, 0, {}}, Kind::InvalidCoords, {400, "Invalid tile coordinates: z=21, x=0, y=0"}, "", 0, 0},
        {{"plots", 3, 8, 0, {}}, Kind::InvalidCoords, {400, "Invalid tile coordinates: z=3, x=8, y=0"}, "", 0, 0},
        // The caller's own texts of values the numbers do not show as given.
        {{"plots", 1, INT64_MAX, 0, std::array<std::string, 3>{"True", "99999999999999999999", "0"}},
         Kind::InvalidCoords,
         {400, "Invalid tile coordinates: z=True, x=99999999999999999999, y=0"},
         "",
         0,
         0},
        // Below the minimum zoom (plots from 8): the fields are never read.
        {{"plots", 7, 0, 0, {}}, Kind::NotServedAtZoom, {}, "Layer plots not available at zoom level 7", 1, 0},
        {{"beacons", 1, 0, 0, {}}, Kind::NotServedAtZoom, {}, "Layer beacons not available at zoom level 1", 1, 0},
    };
    for (const RefusalCase& c : cases) {
        CountedRecord counted;
        const TilePlanOrRefusal planned = plan_tile(c.address, counted.of(c.address.layer));
        // ASSERT ends the test here if a plan came back, because std::get on the wrong alternative
        // would throw.
        ASSERT_TRUE(std::holds_alternative<TileRefusal>(planned)) << c.address.layer << " z=" << c.address.z;
        const TileRefusal& refusal = std::get<TileRefusal>(planned);
        EXPECT_EQ(refusal.kind, c.kind) << c.address.layer << " z=" << c.address.z;
        EXPECT_EQ(refusal.error, c.error) << c.address.layer << " z=" << c.address.z;
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(counted.min_zoom_reads, c.min_zoom_reads) << c.address.layer << " z=" << c.address.z;
        EXPECT_EQ(counted.field_reads, c.field_reads) << c.address.layer << " z=" << c.address.z;
    }
}

TEST(PlanTile, HoldsWhatTheRequestNeedsAndBuildsTheStatementOnlyWhenAsked) {
    struct Case {
        const char* layer;
        std::int64_t z, x, y;
        const char* golden;  // the statement, when a golden file has it
    };
    // The last row is the edge of the pyramid: zoom 20 has 2^20 columns, so 1048575 is the last
    // valid x. With no golden file, its statement is compared with generate_mvt_sql alone.
    const Case cases[] = {
        {"plots", 8, 140, 120, "mvt_plots_z8.sql"},
        {"beacons", 16, 39000, 31000, "mvt_beacons_z16.sql"},
        {"lgas", 5, 17, 15, "mvt_lgas_z5.sql"},
        {"plots", 20, 1048575, 0, nullptr},
    };
    for (const Case& c : cases) {
        CountedRecord counted;
        // The counter is not reset here, so the checks below compare with its value before
        // planning instead of with a fixed number.
        const std::uint64_t built_before = mvt_sql_builds();
        const TilePlanOrRefusal planned = plan_tile({c.layer, c.z, c.x, c.y, {}}, counted.of(c.layer));
        ASSERT_TRUE(std::holds_alternative<TilePlan>(planned)) << c.layer << " z=" << c.z;
        const TilePlan& plan = std::get<TilePlan>(planned);
        EXPECT_EQ(mvt_sql_builds(), built_before) << "planning builds no statement";
        EXPECT_EQ(counted.min_zoom_reads, 1);
        EXPECT_EQ(counted.field_reads, 1);

        const Layer& layer = default_layer(c.layer);
        // The dereference needs a value, which holds because each case's zoom is at or above its
        // layer's minimum.
        EXPECT_EQ(plan.zoom_config(), *zoom_config(c.z, layer.min_zoom));
        EXPECT_EQ(plan.cache_ttl(), plan.zoom_config().cache_ttl);
        EXPECT_EQ(plan.cache_key(), tile_cache_key(c.layer, c.z, c.x, c.y));
        EXPECT_EQ(plan.timeout(), xyz_query_timeout(c.z));
        // The expected name is layer/z/x/y, for example plots/8/140/120, and the same string must
        // produce the plan's failure texts.
        const std::string name =
            std::string(c.layer) + "/" + std::to_string(c.z) + "/" + std::to_string(c.x) + "/" + std::to_string(c.y);
        EXPECT_EQ(plan.tile_name(), name);
        EXPECT_EQ(plan.failures().timeout, xyz_query_failures(name, c.z).timeout);
        EXPECT_EQ(plan.failures().timeout.error.detail, "Tile generation timeout at zoom " + std::to_string(c.z));

        const std::string sql = plan.sql();
        // The count is checked before generate_mvt_sql is called directly, so nothing that call
        // adds can blur it.
        EXPECT_EQ(mvt_sql_builds(), built_before + 1);
        EXPECT_EQ(sql, generate_mvt_sql(layer, c.z).sql);
        if (c.golden) EXPECT_EQ(sql, golden_sql(c.golden)) << c.layer << " at " << c.z;
    }
}

// The layer is known and 10/0/0 is a valid tile, so planning gets as far as the readers. The first
// call fails in `fields`, after a minimum zoom of 0.0 has let zoom 10 pass.
TEST(PlanTile, AReadersExceptionPassesThrough) {
    LayerRecord record;
    record.known = true;
    record.min_zoom = [] { return 0.0; };
    // The return type must be spelled out: a lambda that only throws is deduced as void and would
    // not fit a reader that returns a Layer.
    record.fields = [](double) -> Layer { throw std::runtime_error("KeyError: 'table'"); };
    EXPECT_THROW(plan_tile({"plots", 10, 0, 0, {}}, record), std::runtime_error);
    record.min_zoom = []() -> double { throw std::runtime_error("TypeError"); };
    EXPECT_THROW(plan_tile({"plots", 10, 0, 0, {}}, record), std::runtime_error);
}

// No record is passed, so a name that is in no catalogue is no obstacle. At zoom 1 the valid
// columns are 0 and 1: x=1 passes and x=2 is refused.
TEST(CheckTileAddress, AnswersTheCoordinatesRefusalOnly) {
    EXPECT_EQ(check_tile_address({"anything", 1, 1, 1, {}}), std::nullopt);
    EXPECT_EQ(check_tile_address({"anything", 1, 2, 1, {}}),
              (HttpError{400, "Invalid tile coordinates: z=1, x=2, y=1"}));
}

}  // namespace
}  // namespace kavu::tile_gate::core
