// The page and the ground window a plan shows.
#pragma once

namespace kavu::plots::core {

// Ground margin around a parcel when no bounding box is given, in metres.
inline constexpr double PARCEL_BUFFER_M = 15;

// The area a plan has to fit and the centre of its view, in metres.
struct FitArea {
    double survey_w = 0.0;
    double survey_h = 0.0;
    double center_x = 0.0;
    double center_y = 0.0;
};

// A given bounding box: its own extent and centre.
FitArea fit_bounding_box(double minx, double miny, double maxx, double maxy);

// A parcel: its bounds plus the buffer on every side, centred on its centroid
// (not on the middle of the bounds).
FitArea fit_parcel(double minx, double miny, double maxx, double maxy, double centroid_x, double centroid_y);

struct PlanView {
    double view_w_m = 0.0;  // ground metres across the page
    double view_h_m = 0.0;
    double xlim_lo = 0.0, xlim_hi = 0.0;
    double ylim_lo = 0.0, ylim_hi = 0.0;
    double fig_w_in = 0.0;  // page size in inches
    double fig_h_in = 0.0;
};

// The window of a page of max_width_mm x max_height_mm at 1:scale, centred on
// the fit area's centre: one page millimetre shows scale / 1000 metres.
PlanView plan_view(const FitArea& area, double max_width_mm, double max_height_mm, double scale);

// Offsets of the parcel's own labels from its centroid: the name 2 paper
// millimetres above, the area a fixed 0.75 m below at every scale.
double parcel_name_y(double centroid_y, double scale);
double parcel_area_y(double centroid_y);

}  // namespace kavu::plots::core
