// Which cached entries a change can affect: tile ranges per zoom (edges,
// margins, the world's edges, the bound), bounding-box keys read back and
// compared, and the patterns of the fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/bbox.hpp"
#include "core/tile_cover.hpp"

namespace kavu::tile_gate::core {
namespace {

// Checks how a changed area is matched against cached tiles and bounding-box entries. Tile ranges
// are compared with hand-made tables and with a brute-force test of each tile's envelope, which
// uses its own arithmetic for tile edges. Covers build on those ranges and the per-zoom margins,
// and fall back to a whole zoom when the tiles pass a bound. Box entries take another path: the
// key is read back into a box, widened and compared with the change.
constexpr double O = WEB_MERCATOR_HALF_WORLD;
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The host's envelope of a tile (helpers.utils.xyz_to_bbox_web_mercator).
Extent3857 envelope(int z, std::int64_t x, std::int64_t y) {
    const double size = 2.0 * O / static_cast<double>(std::int64_t{1} << z);
    // Columns count east from the west edge and rows count south from the north edge, so y is
    // subtracted and row y + 1 gives the southern side. Tile (1, 1, 1) comes out as 0, -O, O, 0.
    return {-O + static_cast<double>(x) * size, O - static_cast<double>(y + 1) * size,
            -O + static_cast<double>(x + 1) * size, O - static_cast<double>(y) * size};
}

// Tile (z, x, y) in the answer, by brute force over the whole zoom.
bool meets_by_definition(const Extent3857& e, int z, std::int64_t x, std::int64_t y, double margin) {
    const Extent3857 t = envelope(z, x, y);
    // Sorting the corners first lets a change be given with them in any order.
    const double ex0 = std::min(e.min_x, e.max_x), ex1 = std::max(e.min_x, e.max_x);
    const double ey0 = std::min(e.min_y, e.max_y), ey1 = std::max(e.min_y, e.max_y);
    // The comparisons include equality, so a tile that merely touches the change counts as met.
    // Dropping one entry too many costs a rebuild, while missing one would leave a stale tile.
    return t.min_x - margin <= ex1 && t.max_x + margin >= ex0 && t.min_y - margin <= ey1 && t.max_y + margin >= ey0;
}

struct RangeCase {
    const char* what;
    Extent3857 extent;
    int z;
    double margin;
    // An empty value means that no tile is met, which is different from a range.
    std::optional<TileRange> expected;
};

TEST(TileCover, RangesAtEdgesMarginsAndTheWorldsEdges) {
    const Extent3857 z1_centre = envelope(1, 1, 1);  // south-east quarter
    const Extent3857 z20_tile = envelope(20, 555000, 491000);
    // A tile at zoom 20 is about 38.22 m wide, so a margin of 8 / 4096 of it is about 0.075 m.
    // That is why 0.05 m from the edge reaches the neighbour in the table and 0.08 m does not.
    const double z20_width = tile_width(20);
    const std::vector<RangeCase> cases = {
        {"a point inside one tile", {10, 10, 11, 11}, 1, 0, TileRange{1, 1, 0, 0}},
        {"the origin touches all four quarters", {0, 0, 0, 0}, 1, 0, TileRange{0, 1, 0, 1}},
        {"corners in any order", {11, 11, 10, 10}, 1, 0, TileRange{1, 1, 0, 0}},
        {"a quarter's own envelope touches its neighbours", z1_centre, 1, 0, TileRange{0, 1, 0, 1}},
        {"the inside of a z20 tile",
         {z20_tile.min_x + 1, z20_tile.min_y + 1, z20_tile.max_x - 1, z20_tile.max_y - 1},
         20,
         0,
         TileRange{555000, 555000, 491000, 491000}},
        {"a z20 tile's west edge meets its west neighbour",
         {z20_tile.min_x, z20_tile.min_y + 1, z20_tile.min_x, z20_tile.max_y - 1},
         20,
         0,
         TileRange{554999, 555000, 491000, 491000}},
        {"just inside the edge: one tile",
         {std::nextafter(z20_tile.min_x, O), z20_tile.min_y + 1, z20_tile.min_x + 1, z20_tile.max_y - 1},
         20,
         0,
         TileRange{555000, 555000, 491000, 491000}},
        {"the margin reaches the neighbour",
         {z20_tile.min_x + 0.05, z20_tile.min_y + 1, z20_tile.min_x + 1, z20_tile.max_y - 1},
         20,
         z20_width * 8 / 4096,
         TileRange{554999, 555000, 491000, 491000}},
        {"the margin falls short of it",
         {z20_tile.min_x + 0.08, z20_tile.min_y + 1, z20_tile.min_x + 1, z20_tile.max_y - 1},
         20,
         z20_width * 8 / 4096,
         TileRange{555000, 555000, 491000, 491000}},
        {"the margin widens north and south too",
         {z20_tile.min_x + 1, z20_tile.max_y - 0.05, z20_tile.max_x - 1, z20_tile.max_y - 0.01},
         20,
         z20_width * 8 / 4096,
         TileRange{555000, 555000, 490999, 491000}},
        {"the antimeridian, east side: last column only", {O - 1, -1, O, 1}, 3, 0, TileRange{7, 7, 3, 4}},
        {"the antimeridian, west side: first column only", {-O, -1, -O + 1, 1}, 3, 0, TileRange{0, 0, 3, 4}},
        {"beyond the east edge, within the margin", {O + 1, 10, O + 2, 11}, 3, 5, TileRange{7, 7, 3, 3}},
        {"beyond the east edge, past the margin", {O + 10, 10, O + 20, 11}, 3, 5, std::nullopt},
        {"the whole world and more, clamped", {-1e9, -1e9, 1e9, 1e9}, 4, 0, TileRange{0, 15, 0, 15}},
        {"infinite extent, clamped", {-INFINITY, -INFINITY, INFINITY, INFINITY}, 2, 0, TileRange{0, 3, 0, 3}},
        {"north pole row", {-1, O - 1, 1, O}, 2, 0, TileRange{1, 2, 0, 0}},
        {"not a number", {NOT_A_NUMBER, 0, 1, 1}, 2, 0, std::nullopt},
    };
    for (const RangeCase& c : cases) {
        EXPECT_EQ(tiles_meeting(c.extent, c.z, c.margin), c.expected) << c.what;
        // Whatever the table says, the range is the brute-force answer at low zooms.
        if (c.z <= 4 && c.expected) {
            // The table's own range is tested here, not the function's result, so a wrong
            // expectation is caught as well. Zoom 4 has just 256 tiles to visit, whereas zoom 20
            // would have 2 to the power of 40.
            for (std::int64_t x = 0; x < (1 << c.z); ++x)
                for (std::int64_t y = 0; y < (1 << c.z); ++y) {
                    const bool in = x >= c.expected->x_min && x <= c.expected->x_max && y >= c.expected->y_min &&
                                    y <= c.expected->y_max;
                    EXPECT_EQ(in, meets_by_definition(c.extent, c.z, x, y, c.margin)) << c.what << " " << x << "," << y;
                }
        }
    }
}

TEST(TileCover, SameAsBruteForceOnRandomExtentsAndMargins) {
    // The fixed seed lets a failing round be repeated with the same standard library.
    std::mt19937_64 random(18);
    for (int round = 0; round < 2000; ++round) {
        // Zooms 1 to 6 keep the full scan small, at most 64 by 64 tiles in each round.
        const int z = 1 + static_cast<int>(random() % 6);
        const double size = tile_width(z);
        // Reaching one tile width past the world on both sides brings in clamped ranges and
        // changes that meet no tile.
        std::uniform_real_distribution<double> coordinate(-O - size, O + size);
        // Half of the corners fall on tile edges exactly.
        auto corner = [&]() {
            if (random() % 2) return coordinate(random);
            // The extra one includes the far border, so an edge number runs from 0 to the tile
            // count of the zoom. Exact edges are where an off-by-one in a range would show, and
            // random coordinates alone would hardly ever hit them.
            const std::int64_t edge = static_cast<std::int64_t>(random() % ((1 << z) + 1));
            return -O + static_cast<double>(edge) * size;
        };
        // The four values are drawn independently, so the minimum is often larger than the maximum
        // and the sorting of corners is tested too.
        const Extent3857 e{corner(), corner(), corner(), corner()};
        // The margin is zero, one or two hundredths of a tile.
        const double margin = (random() % 3) * size * 0.01;
        const std::optional<TileRange> range = tiles_meeting(e, z, margin);
        for (std::int64_t x = 0; x < (1 << z); ++x)
            for (std::int64_t y = 0; y < (1 << z); ++y) {
                // An empty range counts as containing no tile, so the brute-force check must then
                // reject each tile of the zoom.
                const bool in =
                    range && x >= range->x_min && x <= range->x_max && y >= range->y_min && y <= range->y_max;
                // Stops at the first mismatch, since one wrong range could otherwise report
                // thousands of tiles.
                ASSERT_EQ(in, meets_by_definition(e, z, x, y, margin)) << "z" << z << " " << x << "," << y;
            }
    }
}

TEST(TileCover, MarginIsTheZoomBandsBuffer) {
    // buffer 512 up to z4, 256 to z10, 64 to z14, 16 to z16, 8 above; in tile units of 4096.
    EXPECT_DOUBLE_EQ(*tile_margin(4, 2), tile_width(4) * 512 / 4096);
    // At zoom 12 the buffer is 256 of 4096 units, a sixteenth of the tile: 9783.94 m / 16 is about
    // 611.5 m.
    EXPECT_DOUBLE_EQ(*tile_margin(12, 2), tile_width(12) * 256 / 4096);
    EXPECT_DOUBLE_EQ(*tile_margin(14, 2), tile_width(14) * 64 / 4096);
    EXPECT_DOUBLE_EQ(*tile_margin(16, 2), tile_width(16) * 16 / 4096);
    EXPECT_DOUBLE_EQ(*tile_margin(20, 2), tile_width(20) * 8 / 4096);
    EXPECT_EQ(tile_margin(13, 14), std::nullopt);  // below the layer's minimum zoom
}

TEST(TileCover, ZoomsFromTheLayersMinimumToTwentyWithTheBound) {
    // A plot-sized change (30 m) near Abuja, a layer of minimum zoom 14.
    const Extent3857 plot{828000, 1000000, 828030, 1000030};
    const std::vector<ZoomCover> covers = layer_tile_cover({plot}, 14);
    // Zooms 14 to 20, both included, make seven covers, one for each zoom.
    ASSERT_EQ(covers.size(), 7u);
    for (std::size_t i = 0; i < covers.size(); ++i) {
        EXPECT_EQ(covers[i].z, 14 + static_cast<int>(i));
        EXPECT_FALSE(covers[i].whole_zoom);
        EXPECT_GE(covers[i].tile_count(), 1);
        // Even at zoom 20 the change with its margins, about 30.15 m, is narrower than a tile of
        // 38.22 m. It can cross one edge each way at most, which gives two columns by two rows.
        EXPECT_LE(covers[i].tile_count(), 4) << covers[i].z;
    }
    // A fractional minimum zoom starts at the next whole zoom.
    EXPECT_EQ(layer_tile_cover({plot}, 13.5).front().z, 14);

    // A district-sized change (10 km): exact at low zooms, whole zooms once
    // the tiles pass the bound.
    const Extent3857 district{820000, 990000, 830000, 1000000};
    // The last argument is the bound on tiles per zoom. At zoom 17 the 10 km side spans at most 34
    // tiles, so 34 * 34 = 1156 stay listed. At zoom 18 it spans at least 66, and 66 * 66 = 4356
    // passes 4096, so that zoom is dropped whole.
    const std::vector<ZoomCover> bounded = layer_tile_cover({district}, 8, 4096);
    for (const ZoomCover& c : bounded) {
        const std::optional<TileRange> r = tiles_meeting(district, c.z, *tile_margin(c.z, 8));
        // Only a count above the bound switches to the whole zoom; exactly 4096 tiles would still
        // be listed.
        const bool over = r && r->count() > 4096;
        EXPECT_EQ(c.whole_zoom, over) << c.z;
        // A cover holds either ranges or the whole-zoom mark, never both and never neither.
        EXPECT_EQ(c.ranges.empty(), c.whole_zoom) << c.z;
    }
    EXPECT_FALSE(bounded.front().whole_zoom);
    EXPECT_TRUE(bounded.back().whole_zoom);  // z20: some 69 000 tiles

    // Several extents count together against the bound.
    const Extent3857 a{820000, 990000, 820500, 990500}, b{829000, 999000, 829500, 999500};
    // A 500 m side spans 14 or 15 tiles at zoom 20, so one box needs 196 to 225 tiles and stays
    // under 300. Two such boxes need at least 392 and pass it. With a minimum zoom of 20 there is
    // a single cover to look at.
    const auto one = layer_tile_cover({a}, 20, 300), both = layer_tile_cover({a, b}, 20, 300);
    EXPECT_FALSE(one.at(0).whole_zoom);
    EXPECT_TRUE(both.at(0).whole_zoom);
    // A change that is not a number drops every zoom whole.
    for (const ZoomCover& c : layer_tile_cover({{NOT_A_NUMBER, 0, 0, 0}}, 18)) EXPECT_TRUE(c.whole_zoom);
}

struct BboxKeyCase {
    const char* what;
    std::string key;
    std::optional<Extent3857> box;
};

TEST(TileCover, BboxKeysReadBack) {
    // Keys hold whole metres, so 828000.4 is read back as 828000 and 999999.6 as 1000000.
    const std::string made = bbox_cache_key("plots", 828000.4, 999999.6, 829000, 1000500, 5000, true, false);
    // Halves round to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4, while -0.4 is
    // written as a minus zero.
    const std::string simplified = bbox_cache_key("plots", -0.4, 1, 2.5, 3.5, 15000, true, true);
    // An earlier key has an SRID between the box and the limit: 3857 is taken as it is, 4326 is
    // reprojected and another one makes the key unreadable. The layer name must match in full, so
    // "plotsx" is not taken for "plots".
    const std::vector<BboxKeyCase> cases = {
        {"as the route forms it", made, Extent3857{828000, 1000000, 829000, 1000500}},
        {"with the simplified mark and a minus zero", simplified, Extent3857{-0.0, 1, 2, 4}},
        {"not a number, as '.0f' writes it", "bbox:plots:nan:0:1:1:5000:True", Extent3857{NOT_A_NUMBER, 0, 1, 1}},
        {"the earlier form with a 3857 box", "bbox:plots:1.5:2:3:4:3857:5000:True", Extent3857{1.5, 2, 3, 4}},
        {"the earlier form with a 4326 box", "bbox:plots:0:0:180:0:4326:5000:False", Extent3857{0, 0, O, 0}},
        {"the earlier form with another SRID", "bbox:plots:0:0:1:1:2100:5000:True", std::nullopt},
        {"another layer", "bbox:beacons:0:0:1:1:5000:True", std::nullopt},
        {"a layer whose name begins the same", "bbox:plotsx:0:0:1:1:5000:True", std::nullopt},
        {"too few fields", "bbox:plots:0:0:1:1:5000", std::nullopt},
        {"an unknown mark", "bbox:plots:0:0:1:1:5000:True:other", std::nullopt},
        {"not a number field", "bbox:plots:0:zero:1:1:5000:True", std::nullopt},
    };
    for (const BboxKeyCase& c : cases) {
        const std::optional<Extent3857> box = bbox_key_box(c.key, "plots");
        // Both sides must agree on whether there is a box before either is dereferenced below.
        ASSERT_EQ(box.has_value(), c.box.has_value()) << c.what;
        if (!box) continue;
        for (auto field : {&Extent3857::min_x, &Extent3857::min_y, &Extent3857::max_x, &Extent3857::max_y}) {
            // NaN compares unequal even to itself, so a tolerance check would fail on it and it is
            // tested by kind instead.
            if (std::isnan((*c.box).*field))
                EXPECT_TRUE(std::isnan((*box).*field)) << c.what;
            else
                EXPECT_NEAR((*box).*field, (*c.box).*field, 1e-6) << c.what;
        }
    }
}

struct BboxAffectedCase {
    const char* what;
    std::string key;
    Extent3857 change;
    bool affected;
};

TEST(TileCover, BboxEntriesTheChangeMeets) {
    // Box 1000 m wide: its buffer margin is 1000 * 32 / 4096 = 7.8125 m, plus half a metre of rounding.
    const std::string key = "bbox:plots:1000:1000:2000:2000:5000:True";
    // The margin of 7.8125 + 0.5 = 8.3125 m moves the box's east edge to 2008.3125 and its south
    // edge to 991.6875. Hence 2008 and 991.8 are met, while 2008.5 and 991.6 are not. An
    // unreadable key counts as affected, because keeping it could serve stale data.
    const std::vector<BboxAffectedCase> cases = {
        {"inside", key, {1500, 1500, 1501, 1501}, true},
        {"covering it", key, {0, 0, 3000, 3000}, true},
        {"within the margin east", key, {2008, 1500, 2009, 1500}, true},
        {"past the margin east", key, {2008.5, 1500, 2009, 1500}, false},
        {"within the margin south", key, {1500, 991.8, 1500, 991.8}, true},
        {"past the margin south", key, {1500, 991.5, 1500, 991.6}, false},
        {"corners of the key in any order",
         "bbox:plots:2000:2000:1000:1000:5000:False",
         {1500, 1500, 1501, 1501},
         true},
        {"a key that cannot be read is dropped", "bbox:plots:garbage:5000:True", {1e7, 1e7, 1e7, 1e7}, true},
        {"far away", key, {1e6, 1e6, 1e6 + 1, 1e6 + 1}, false},
        // 3.37..3.39 E, 6.45..6.47 N: x 375 147..377 373 m, y 719 532..721 773 m.
        {"an earlier 4326 key, inside",
         "bbox:plots:3.37:6.45:3.39:6.47:4326:5000:True",
         {376000, 720000, 376000, 720000},
         true},
        {"an earlier 4326 key, beside it",
         "bbox:plots:3.37:6.45:3.39:6.47:4326:5000:True",
         {378000, 720000, 378000, 720000},
         false},
    };
    for (const BboxAffectedCase& c : cases)
        EXPECT_EQ(bbox_entry_affected(c.key, "plots", {c.change}), c.affected) << c.what;
    // Any one of several extents suffices.
    EXPECT_TRUE(bbox_entry_affected(key, "plots", {{1e6, 1e6, 1e6, 1e6}, {1500, 1500, 1500, 1500}}));
}

TEST(TileCover, PatternsAndWgs84) {
    EXPECT_EQ(zoom_invalidation_pattern("mvt_v8", "plots", 20), "mvt_v8:plots:20:*");
    EXPECT_EQ(bbox_invalidation_pattern("mvt_v8", "plots"), "mvt_v8:bbox:plots:*");
    // Each character with a meaning in a glob gets a backslash, the backslash itself included, so
    // that the text matches only itself.
    EXPECT_EQ(glob_escaped("a*b?[c]\\"), "a\\*b\\?\\[c\\]\\\\");

    // The arguments run west, south, east, north in degrees.
    const Extent3857 e = extent_from_wgs84(7.0, 9.0, 8.0, 10.0);
    EXPECT_NEAR(e.min_x, 779236.4355529151, 1e-6);
    EXPECT_NEAR(e.min_y, 1006021.0627551333, 1e-6);
    EXPECT_NEAR(e.max_x, 890555.9263461886, 1e-6);
    EXPECT_NEAR(e.max_y, 1118889.9748579597, 1e-6);
    // Web Mercator has no finite y at the poles, so latitude 90 is clamped to the edge of the
    // square world. The corners are given in reverse here and come back sorted.
    const Extent3857 world = extent_from_wgs84(180, 90, -180, -90);
    EXPECT_EQ(world, (Extent3857{-O, -O, O, O}));
}

}  // namespace
}  // namespace kavu::tile_gate::core
