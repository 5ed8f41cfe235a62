/*
 * Computes the ground window of a plan in two steps: a fit function yields the extent and centre,
 * and the view is then built around that centre. The view takes its size from page and scale
 * alone, not from the extent.
 */
#include "core/view.hpp"

namespace kavu::plots::core {

FitArea fit_bounding_box(double minx, double miny, double maxx, double maxy) {
    FitArea a;
    a.survey_w = maxx - minx;
    a.survey_h = maxy - miny;
    a.center_x = (minx + maxx) / 2;
    a.center_y = (miny + maxy) / 2;
    return a;
}

FitArea fit_parcel(double minx, double miny, double maxx, double maxy, double centroid_x, double centroid_y) {
    FitArea a;
    a.survey_w = (maxx - minx) + 2 * PARCEL_BUFFER_M;
    a.survey_h = (maxy - miny) + 2 * PARCEL_BUFFER_M;
    a.center_x = centroid_x;
    a.center_y = centroid_y;
    return a;
}

PlanView plan_view(const FitArea& area, double max_width_mm, double max_height_mm, double scale) {
    PlanView v;
    // A 200 mm page at 1:500 shows 100 m, so the limits lie 50 m either side of the centre.
    v.view_w_m = max_width_mm * scale / 1000;
    v.view_h_m = max_height_mm * scale / 1000;
    v.xlim_lo = area.center_x - v.view_w_m / 2;
    v.xlim_hi = area.center_x + v.view_w_m / 2;
    v.ylim_lo = area.center_y - v.view_h_m / 2;
    v.ylim_hi = area.center_y + v.view_h_m / 2;
    v.fig_w_in = max_width_mm / 25.4;
    v.fig_h_in = max_height_mm / 25.4;
    return v;
}

// At 1:500 this is 1 m above the centroid.
double parcel_name_y(double centroid_y, double scale) { return centroid_y + scale / 1000 * 2; }

double parcel_area_y(double centroid_y) { return centroid_y - 0.75; }

}  // namespace kavu::plots::core
