// The look of a plan: colours, line widths, font sizes and the layering of
// its elements (higher z-orders are drawn on top; equal ones in drawing order).
#pragma once

namespace kavu::plan::style {

// Layers, bottom to top.
inline constexpr int kZRoadFill = 1;     // road polygon fills and road lines
inline constexpr int kZRoadOutline = 2;  // road polygon outlines
inline constexpr int kZNeighbour = 3;
inline constexpr int kZParcel = 5;
inline constexpr int kZBeaconDot = 6;
inline constexpr int kZBoundaryText = 7;  // beacon names, bearings, distances
inline constexpr int kZParcelText = 8;    // parcel name and area
inline constexpr int kZNorthArrow = 10;
inline constexpr int kZBarOutline = 10;
inline constexpr int kZBarBlack = 11;
inline constexpr int kZBarLines = 12;  // dividers and ticks
inline constexpr int kZBarText = 13;   // distance labels and the unit

inline constexpr const char* kRoadFillColour = "#e6e6e6";
inline constexpr const char* kRoadOutlineColour = "#999999";
inline constexpr double kRoadOutlineWidth = 0.5;
inline constexpr const char* kRoadLineColour = "gray";
inline constexpr double kRoadLineWidth = 3;
inline constexpr double kRoadLineAlpha = 0.3;

inline constexpr const char* kNeighbourFill = "#f5f5f5";
inline constexpr const char* kNeighbourEdge = "#888888";
inline constexpr double kNeighbourEdgeWidth = 0.5;

// The selected parcel is filled with the RGBA colour (1, 0.9, 0.9, 1).
inline constexpr double kParcelFillGreenBlue = 0.9;
inline constexpr const char* kParcelEdge = "red";
inline constexpr double kParcelEdgeWidth = 1.5;

inline constexpr int kBeaconMarkerSize = 3;

inline constexpr int kNorthFontSize = 12;
inline constexpr int kBarFontSize = 9;

inline constexpr int kPlanDpi = 300;

// Unit of the parcel area: a space, "m" and the superscript two, in UTF-8.
inline constexpr const char* kAreaUnit = " m\xc2\xb2";

}  // namespace kavu::plan::style
