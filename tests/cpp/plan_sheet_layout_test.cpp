// The print sheet's paper, scale and layout: everything inside the 2 cm
// margin, nothing on top of anything else, every table row placed, and the
// paper that shows the parcel at the smallest standard scale.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/sheet_layout.hpp"

namespace kavu::plots::core {
namespace {

bool inside(const RectMm& r, const Paper& p) {
    return r.x >= SHEET_MARGIN_MM - 1e-9 && r.y >= SHEET_MARGIN_MM - 1e-9 &&
           r.right() <= p.width_mm - SHEET_MARGIN_MM + 1e-9 && r.top() <= p.height_mm - SHEET_MARGIN_MM + 1e-9;
}

bool apart(const RectMm& a, const RectMm& b) {
    return a.right() <= b.x + 1e-9 || b.right() <= a.x + 1e-9 || a.top() <= b.y + 1e-9 || b.top() <= a.y + 1e-9;
}

std::size_t rows_of(const std::vector<TablePart>& parts) {
    std::size_t n = 0;
    for (const TablePart& p : parts) n += p.rows;
    return n;
}

TEST(SheetLayout, EveryPaperKeepsItsBlocksInsideTheMarginAndApart) {
    for (const Paper& paper : SHEET_PAPERS) {
        for (const auto& [coords, legs] : {std::pair<std::size_t, std::size_t>{4, 0}, {12, 3}, {40, 40}, {96, 80}}) {
            const SheetLayout l = sheet_layout(paper, coords, legs);
            if (!l.fits) continue;
            SCOPED_TRACE(std::string(paper.name) + " " + paper.orientation + " " + std::to_string(coords));
            std::vector<RectMm> blocks{l.map_frame, l.title_block};
            for (const TablePart& p : l.coordinates) blocks.push_back(p.frame);
            for (const TablePart& p : l.schedule) blocks.push_back(p.frame);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                EXPECT_TRUE(inside(blocks[i], paper)) << i;
                for (std::size_t j = i + 1; j < blocks.size(); ++j) EXPECT_TRUE(apart(blocks[i], blocks[j])) << i << j;
            }
            EXPECT_EQ(rows_of(l.coordinates), coords);
            EXPECT_EQ(rows_of(l.schedule), legs);
            EXPECT_GE(std::min(l.map_frame.w, l.map_frame.h), MIN_MAP_SIDE_MM);
        }
    }
}

TEST(SheetLayout, TablePartsRunOnInRowOrder) {
    const SheetLayout l = sheet_layout(SHEET_PAPERS[3], 96, 0);  // A3 landscape
    ASSERT_TRUE(l.fits);
    ASSERT_GT(l.coordinates.size(), 1u);
    std::size_t next = 0;
    for (const TablePart& p : l.coordinates) {
        EXPECT_EQ(p.first_row, next);
        next += p.rows;
    }
}

TEST(SheetChoice, SmallestStandardScaleThenTheSmallerPaper) {
    struct Case {
        double w, h;  // parcel bounds, metres
        std::size_t beacons;
        double scale;
        const char* paper;
        const char* orientation;
    };
    const Case cases[] = {
        // 52 x 41 m: 1:500 on A4 portrait already
        {52, 41, 5, 500, "A4", "portrait"},
        // 60 x 50 m needs 180 mm across at 1:500: A3 holds it, A4 only at 1:1000
        {60, 50, 8, 500, "A3", "portrait"},
        // long and flat: the landscape frame is a few millimetres wider
        {138, 20, 4, 1000, "A4", "landscape"},
    };
    for (const Case& c : cases) {
        const SheetChoice s = choose_sheet(sheet_ground(0, 0, c.w, c.h), c.beacons, std::vector<double>(c.beacons, 20));
        EXPECT_EQ(s.scale, c.scale) << c.w << "x" << c.h;
        EXPECT_STREQ(s.layout.paper.name, c.paper) << c.w << "x" << c.h;
        EXPECT_STREQ(s.layout.paper.orientation, c.orientation) << c.w << "x" << c.h;
        // the frame shows the ground at exactly that scale
        EXPECT_NEAR((s.xlim_hi - s.xlim_lo) * 1000 / s.scale, s.layout.map_frame.w, 1e-9);
        EXPECT_NEAR((s.ylim_hi - s.ylim_lo) * 1000 / s.scale, s.layout.map_frame.h, 1e-9);
        EXPECT_GE(s.xlim_hi - s.xlim_lo, c.w + 30);
        EXPECT_GE(s.ylim_hi - s.ylim_lo, c.h + 30);
    }
}

TEST(SheetChoice, TheScheduleHasRoomForTheLegsItsScaleMakesShort) {
    // 40 legs of 6 m: all short at 1:500 (7.5 m is the limit)
    const SheetChoice s = choose_sheet(sheet_ground(-38, -38, 38, 38), 40, std::vector<double>(40, 6.0));
    EXPECT_EQ(short_legs(std::vector<double>(40, 6.0), s.scale), 40u);
    EXPECT_EQ(rows_of(s.layout.schedule), 40u);
    EXPECT_EQ(rows_of(s.layout.coordinates), 40u);
}

TEST(SheetChoice, ShortMeansFifteenPaperMillimetresOrLess) {
    EXPECT_EQ(short_legs({15.0, 15.01, 3, 40}, 1000), 2u);
    EXPECT_EQ(short_legs({15.0, 15.01, 3, 40}, 2000), 3u);
}

TEST(SheetText, ScaleAsOneToN) {
    EXPECT_EQ(scale_text(500), "1:500");
    EXPECT_EQ(scale_text(27000), "1:27000");
}

}  // namespace
}  // namespace kavu::plots::core
