// The look of a plan: colours, line widths, font sizes and the layering of
// its elements (higher z-orders are drawn on top; equal ones in drawing order).
#pragma once

namespace kavu::plots::core::style {

// Layers, bottom to top.
inline constexpr int Z_ROAD_FILL = 1;     // road polygon fills and road lines
inline constexpr int Z_ROAD_OUTLINE = 2;  // road polygon outlines
inline constexpr int Z_NEIGHBOUR = 3;
inline constexpr int Z_PARCEL = 5;
inline constexpr int Z_BEACON_DOT = 6;
inline constexpr int Z_BOUNDARY_TEXT = 7;  // beacon names, bearings, distances
inline constexpr int Z_PARCEL_TEXT = 8;    // parcel name and area
inline constexpr int Z_NORTH_ARROW = 10;
inline constexpr int Z_BAR_OUTLINE = 10;
inline constexpr int Z_BAR_BLACK = 11;
inline constexpr int Z_BAR_LINES = 12;  // dividers and ticks
inline constexpr int Z_BAR_TEXT = 13;   // distance labels and the unit

inline constexpr const char* ROAD_FILL_COLOUR = "#e6e6e6";
inline constexpr const char* ROAD_OUTLINE_COLOUR = "#999999";
inline constexpr double ROAD_OUTLINE_WIDTH = 0.5;
inline constexpr const char* ROAD_LINE_COLOUR = "gray";
inline constexpr double ROAD_LINE_WIDTH = 3;
inline constexpr double ROAD_LINE_ALPHA = 0.3;

inline constexpr const char* NEIGHBOUR_FILL = "#f5f5f5";
inline constexpr const char* NEIGHBOUR_EDGE = "#888888";
inline constexpr const char* NEIGHBOUR_NAME_COLOUR = "#555555";  // on a sheet
inline constexpr const char* ROAD_NAME_COLOUR = "#666666";       // on a sheet
inline constexpr double NEIGHBOUR_EDGE_WIDTH = 0.5;

// The selected parcel is filled with the RGBA colour (1, 0.9, 0.9, 1).
inline constexpr double PARCEL_FILL_GREEN_BLUE = 0.9;
inline constexpr const char* PARCEL_EDGE = "red";
inline constexpr double PARCEL_EDGE_WIDTH = 1.5;

inline constexpr int BEACON_MARKER_SIZE = 3;
// Numbers of the short legs on a sheet, 2 paper millimetres off the leg.
inline constexpr double LEG_NUMBER_OFFSET_MM = 2;
inline constexpr const char* LEG_NUMBER_COLOUR = "#1f3f99";
inline constexpr double LEADER_WIDTH = 0.4;  // from a beacon to its name moved away

inline constexpr int NORTH_FONT_SIZE = 12;
inline constexpr int BAR_FONT_SIZE = 9;

inline constexpr int PLAN_DPI = 300;

// Unit of the parcel area: a space, "m" and the superscript two, in UTF-8.
inline constexpr const char* AREA_UNIT = " m\xc2\xb2";

}  // namespace kavu::plots::core::style
