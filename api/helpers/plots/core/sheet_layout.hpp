// The print sheet of a survey plan: which paper, which scale, and where the
// map, the title block and the tables go on it.
//
// A sheet is A4 or A3, portrait or landscape, with a 2 cm margin all round.
// Inside the margin the map frame takes what the title block and the two
// tables (beacon coordinates, the schedule of short legs) leave: on a
// landscape sheet they stand in columns at the right, the title block at the
// bottom right; on a portrait sheet they lie in a band along the bottom, the
// title block at its right. Tables flow from column to column, each part
// with its own caption and header row.
//
// The sheet shown is the one whose map frame holds the parcel and its
// surroundings at the smallest standard scale (the plan's scale rule applied
// to the frame); among equals the smaller paper, then portrait.
// All lengths are paper millimetres from the page's bottom left corner.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kavu::plots::core {

inline constexpr double SHEET_MARGIN_MM = 20;
inline constexpr double SHEET_GAP_MM = 4;      // between the map frame, tables and title block
inline constexpr double MIN_MAP_SIDE_MM = 80;  // a frame smaller than this does not count as a map

struct Paper {
    const char* name;         // "A4", "A3"
    const char* orientation;  // "portrait", "landscape"
    double width_mm;
    double height_mm;
};

// The papers a sheet may use, in order of preference.
inline constexpr std::array<Paper, 4> SHEET_PAPERS{{
    {"A4", "portrait", 210, 297},
    {"A4", "landscape", 297, 210},
    {"A3", "portrait", 297, 420},
    {"A3", "landscape", 420, 297},
}};

struct RectMm {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    double right() const { return x + w; }
    double top() const { return y + h; }
};

// One column of a table on a sheet.
struct TableColumn {
    const char* key;
    const char* heading;
    double offset_mm;  // left edge from the table's left edge
    double width_mm;
    bool right_aligned;  // figures line up on their decimal point
};

// The tables of a sheet, as data: coordinates of every beacon, then the
// schedule of the legs too short to carry their bearing and distance.
inline constexpr std::array<TableColumn, 3> COORDINATE_COLUMNS{{
    {"beacon", "Beacon", 0, 18, false},
    {"easting", "Easting (m)", 18, 21, true},
    {"northing", "Northing (m)", 39, 21, true},
}};
inline constexpr std::array<TableColumn, 5> SCHEDULE_COLUMNS{{
    {"number", "No.", 0, 6, true},
    {"from", "From", 7, 13, false},
    {"to", "To", 20, 13, false},
    {"bearing", "Bearing", 33, 13, false},
    {"distance", "Dist. (m)", 46, 14, true},
}};
inline constexpr double TABLE_WIDTH_MM = 60;
inline constexpr double TABLE_ROW_MM = 3.6;
inline constexpr int TABLE_HEAD_ROWS = 2;  // caption and column headings, on every part
inline constexpr double TABLE_FONT_PT = 6.5;

inline constexpr double TITLE_BLOCK_W_MM = 80;
inline constexpr double TITLE_BLOCK_H_MM = 84;

// A run of table rows [first_row, first_row + rows) drawn in one column,
// under its caption and headings; `frame` holds all of them.
struct TablePart {
    RectMm frame;
    std::size_t first_row = 0;
    std::size_t rows = 0;
};

struct SheetLayout {
    Paper paper{};
    RectMm map_frame;
    RectMm title_block;
    std::vector<TablePart> coordinates;
    std::vector<TablePart> schedule;
    bool fits = false;  // the tables fit and the frame is large enough
};

// The layout of one paper for tables of `coordinate_rows` and
// `schedule_rows` rows (no schedule part when 0).
SheetLayout sheet_layout(const Paper& paper, std::size_t coordinate_rows, std::size_t schedule_rows);

// The area of ground a sheet must show: the parcel's bounds with the plan's
// 15 m on every side, centred on their middle.
struct GroundWindow {
    double width_m = 0.0;
    double height_m = 0.0;
    double center_x = 0.0;
    double center_y = 0.0;
};
GroundWindow sheet_ground(double minx, double miny, double maxx, double maxy);

struct SheetChoice {
    SheetLayout layout;
    double scale = 0.0;
    // The ground the map frame shows at that scale.
    double xlim_lo = 0.0, xlim_hi = 0.0, ylim_lo = 0.0, ylim_hi = 0.0;
};

// The legs of `leg_lengths_m` that a plan at 1:scale lists in its schedule
// (15 paper millimetres or shorter).
std::size_t short_legs(const std::vector<double>& leg_lengths_m, double scale);

// The paper and scale of a sheet: the smallest standard scale at which a
// frame holds the ground, over the papers in order of preference. The
// schedule's rows depend on the scale and the frame on the rows, so each
// paper is laid out again until the rows its scale asks for have room.
SheetChoice choose_sheet(const GroundWindow& ground, std::size_t coordinate_rows,
                         const std::vector<double>& leg_lengths_m);

// Page position of the left edge of a table cell: the column's own edge, or
// for figures its right edge (less a small inset), and the baseline of a row
// counted from the top of the part (the caption is row 0).
double table_cell_x(const RectMm& frame, const TableColumn& column);
double table_row_y(const RectMm& frame, std::size_t row_from_top);

// "1:N".
std::string scale_text(double scale);

}  // namespace kavu::plots::core
