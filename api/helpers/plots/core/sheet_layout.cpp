/*
 * Divides a page between map, title block and tables, then searches the papers for the smallest
 * scale number. For each paper the search lays out the sheet, derives a scale from the map frame,
 * counts the legs too short at that scale and lays out again with that many schedule rows. Both
 * page orientations describe their free columns as slots and share one routine that fills them.
 * Layouts are plain values, and a failed one is marked by its `fits` flag.
 */
#include "core/sheet_layout.hpp"

#include <algorithm>
#include <cmath>

#include "core/scale.hpp"
#include "core/view.hpp"
#include "pytext/pytext.hpp"

namespace kavu::plots::core {

namespace {

// A table column slot: where parts may go, top down.
struct Slot {
    double x = 0.0;
    double top = 0.0;
    double height = 0.0;
};

// Rows that a slot of this height holds beneath a part's heading rows.
std::size_t body_rows(double height) {
    // The small tolerance keeps a height of whole rows from losing one to rounding. A height of 36
    // mm is ten rows, less two for the heads: eight.
    const double rows = std::floor(height / TABLE_ROW_MM + 1e-9) - TABLE_HEAD_ROWS;
    // Tested before the cast, because a negative count has no valid unsigned value.
    return rows > 0 ? static_cast<std::size_t>(rows) : 0;
}

// Flows the two tables through the slots; false when rows are left over.
bool flow_tables(const std::vector<Slot>& slots, std::size_t coordinate_rows, std::size_t schedule_rows,
                 SheetLayout& out) {
    // Callers retry with other slots on the same layout, so parts left by a failed attempt must go
    // first.
    out.coordinates.clear();
    out.schedule.clear();
    std::size_t slot = 0;
    double used = 0.0;  // height taken in the current slot
    // `slot` and `used` live outside the lambda, so the schedule starts beneath the last
    // coordinate part, in the same slot if there is room.
    auto place = [&](std::size_t total, std::vector<TablePart>& parts) {
        std::size_t done = 0;
        while (done < total) {
            if (slot >= slots.size()) return false;
            const Slot& s = slots[slot];
            const std::size_t fit = body_rows(s.height - used);
            if (fit == 0) {
                ++slot;
                used = 0.0;
                continue;
            }
            const std::size_t rows = std::min(fit, total - done);
            const double h = (rows + TABLE_HEAD_ROWS) * TABLE_ROW_MM;
            TablePart part;
            // Rectangles start at their lower edge while slots fill downwards, hence the part's
            // own height is subtracted too.
            part.frame = {s.x, s.top - used - h, TABLE_WIDTH_MM, h};
            part.first_row = done;
            part.rows = rows;
            parts.push_back(part);
            done += rows;
            // The gap can push `used` past the slot's height; the next fit is then 0 and the flow
            // moves to the next slot.
            used += h + SHEET_GAP_MM;
        }
        return true;
    };
    if (!place(coordinate_rows, out.coordinates)) return false;
    if (schedule_rows > 0 && !place(schedule_rows, out.schedule)) return false;
    return true;
}

// Strict comparisons: a column that merely touches the title block's edge keeps its full height.
bool overlaps_horizontally(double x, double w, const RectMm& r) { return x < r.right() && r.x < x + w; }

SheetLayout landscape_layout(const Paper& paper, std::size_t coordinate_rows, std::size_t schedule_rows) {
    SheetLayout out;
    out.paper = paper;
    const RectMm inner{SHEET_MARGIN_MM, SHEET_MARGIN_MM, paper.width_mm - 2 * SHEET_MARGIN_MM,
                       paper.height_mm - 2 * SHEET_MARGIN_MM};
    out.title_block = {inner.right() - TITLE_BLOCK_W_MM, inner.y, TITLE_BLOCK_W_MM, TITLE_BLOCK_H_MM};
    // The fewest columns are tried first, since beyond one each further column narrows the map. On
    // A4 one column leaves a slot of 190 - 108 = 82 mm, which holds 20 rows.
    for (int columns = 1; columns <= 4; ++columns) {
        const double tables_w = columns * TABLE_WIDTH_MM + (columns - 1) * SHEET_GAP_MM;
        const double panel_w = std::max(TITLE_BLOCK_W_MM, tables_w);
        const double panel_x = inner.right() - panel_w;
        std::vector<Slot> slots;
        for (int c = 0; c < columns; ++c) {
            const double x = panel_x + c * (TABLE_WIDTH_MM + SHEET_GAP_MM);
            const bool above_title = overlaps_horizontally(x, TABLE_WIDTH_MM, out.title_block);
            const double bottom = above_title ? out.title_block.top() + SHEET_GAP_MM : inner.y;
            slots.push_back({x, inner.top(), inner.top() - bottom});
        }
        if (!flow_tables(slots, coordinate_rows, schedule_rows, out)) continue;
        out.map_frame = {inner.x, inner.y, panel_x - SHEET_GAP_MM - inner.x, inner.h};
        // The search ends here even when the map is too narrow, because more columns could not
        // widen it.
        out.fits = out.map_frame.w >= MIN_MAP_SIDE_MM;
        return out;
    }
    return out;
}

SheetLayout portrait_layout(const Paper& paper, std::size_t coordinate_rows, std::size_t schedule_rows) {
    SheetLayout out;
    out.paper = paper;
    const RectMm inner{SHEET_MARGIN_MM, SHEET_MARGIN_MM, paper.width_mm - 2 * SHEET_MARGIN_MM,
                       paper.height_mm - 2 * SHEET_MARGIN_MM};
    out.title_block = {inner.right() - TITLE_BLOCK_W_MM, inner.y, TITLE_BLOCK_W_MM, TITLE_BLOCK_H_MM};
    // The band starts at the title block's height and grows by one table row at a time, so the
    // first band that holds the tables leaves the tallest map.
    for (double band = TITLE_BLOCK_H_MM; band <= inner.h - MIN_MAP_SIDE_MM; band += TABLE_ROW_MM) {
        std::vector<Slot> slots;
        const double top = inner.y + band;
        for (double x = inner.x; x + TABLE_WIDTH_MM <= inner.right() + 1e-9; x += TABLE_WIDTH_MM + SHEET_GAP_MM) {
            const bool above_title = overlaps_horizontally(x, TABLE_WIDTH_MM, out.title_block);
            const double bottom = above_title ? out.title_block.top() + SHEET_GAP_MM : inner.y;
            // At the first band height, 84 mm, a column over the title block would be 4 mm below
            // zero, so it is left out.
            if (top - bottom > 0) slots.push_back({x, top, top - bottom});
        }
        if (!flow_tables(slots, coordinate_rows, schedule_rows, out)) continue;
        out.map_frame = {inner.x, top + SHEET_GAP_MM, inner.w, inner.top() - top - SHEET_GAP_MM};
        // The loop bound leaves out the gap, so this test still matters: on A4 a band of 174 mm
        // leaves 257 - 174 - 4 = 79 mm, too little.
        out.fits = out.map_frame.h >= MIN_MAP_SIDE_MM;
        return out;
    }
    return out;
}

}  // namespace

// Square paper would take the portrait layout.
SheetLayout sheet_layout(const Paper& paper, std::size_t coordinate_rows, std::size_t schedule_rows) {
    return paper.width_mm > paper.height_mm ? landscape_layout(paper, coordinate_rows, schedule_rows)
                                            : portrait_layout(paper, coordinate_rows, schedule_rows);
}

GroundWindow sheet_ground(double minx, double miny, double maxx, double maxy) {
    return {(maxx - minx) + 2 * PARCEL_BUFFER_M, (maxy - miny) + 2 * PARCEL_BUFFER_M, (minx + maxx) / 2,
            (miny + maxy) / 2};
}

std::size_t short_legs(const std::vector<double>& leg_lengths_m, double scale) {
    // 15 paper millimetres in ground metres: 7.5 m at 1:500, 15 m at 1:1000. A leg of exactly that
    // length counts as short.
    const double min_len_for_label = (scale / 1000) * 15;
    return static_cast<std::size_t>(std::count_if(leg_lengths_m.begin(), leg_lengths_m.end(),
                                                  [&](double len) { return !(len > min_len_for_label); }));
}

namespace {

double scale_for_frame(const GroundWindow& ground, const RectMm& frame) {
    const ScaleChoice choice = recommended_scale(ground.width_m, ground.height_m, frame.w, frame.h);
    return choice.kind == ScaleChoice::Kind::Thousands ? choice.value * 1000 : choice.value;
}

}  // namespace

SheetChoice choose_sheet(const GroundWindow& ground, std::size_t coordinate_rows,
                         const std::vector<double>& leg_lengths_m) {
    SheetChoice best;
    bool found = false;
    for (const Paper& paper : SHEET_PAPERS) {
        std::size_t rows = 0;
        SheetLayout layout;
        double scale = 0;
        bool settled = false;
        // More rows make a smaller frame, a smaller frame a larger scale
        // number, which lists more legs: the count only grows, and is
        // bounded by the number of legs.
        for (std::size_t round = 0; round <= leg_lengths_m.size() + 1; ++round) {
            layout = sheet_layout(paper, coordinate_rows, rows);
            // Leaving without settling drops this paper: its tables have no room or its map is too
            // small.
            if (!layout.fits) break;
            scale = scale_for_frame(ground, layout.map_frame);
            const std::size_t needed = short_legs(leg_lengths_m, scale);
            if (needed <= rows) {
                settled = true;
                break;
            }
            rows = needed;
        }
        if (!settled) continue;
        // The strict comparison keeps the earlier paper on a tie, which makes the order of the
        // paper list the preference.
        if (found && !(scale < best.scale)) continue;
        best.layout = layout;
        best.scale = scale;
        found = true;
    }
    if (!found) {
        // Tables too long for any paper: the largest, with the map alone
        // (its `fits` stays false, so the caller can tell).
        best.layout = sheet_layout(SHEET_PAPERS.back(), 0, 0);
        // Without table rows this layout does fit, so the flag has to be cleared by hand.
        best.layout.fits = false;
        best.scale = scale_for_frame(ground, best.layout.map_frame);
    }
    // Half the frame in ground metres: 250 mm at 1:1000 gives 125 m to each side of the centre.
    const double half_w = best.layout.map_frame.w * best.scale / 1000 / 2;
    const double half_h = best.layout.map_frame.h * best.scale / 1000 / 2;
    best.xlim_lo = ground.center_x - half_w;
    best.xlim_hi = ground.center_x + half_w;
    best.ylim_lo = ground.center_y - half_h;
    best.ylim_hi = ground.center_y + half_h;
    return best;
}

double table_cell_x(const RectMm& frame, const TableColumn& column) {
    // Keeps text off the column's edge: a right-aligned column at offset 18, 21 wide, is anchored
    // 38.2 mm from the table's left edge.
    constexpr double inset = 0.8;
    return column.right_aligned ? frame.x + column.offset_mm + column.width_mm - inset
                                : frame.x + column.offset_mm + inset;
}

double table_row_y(const RectMm& frame, std::size_t row_from_top) {
    // The baseline sits a quarter row above the row's lower edge.
    return frame.top() - (row_from_top + 1) * TABLE_ROW_MM + TABLE_ROW_MM * 0.28;
}

// The cast drops a fraction: 1500.7 is written as 1500.
std::string scale_text(double scale) { return "1:" + pytext::int_str(static_cast<std::int64_t>(scale)); }

}  // namespace kavu::plots::core
