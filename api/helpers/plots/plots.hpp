// Shared pieces of the kavu.plots binding layer: the conversions between
// Python values and the plain values of the plan core, and the module's
// functions and drawing passes.  The module attributes the functions read at
// call time are named in globals.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/module_namespace.hpp"
#include "core/label_collisions.hpp"
#include "core/vector_math.hpp"
#include "globals.hpp"

namespace kavu::plots {

namespace py = pybind11;

using bridge::import_from;
using bridge::utf8;

// ---- numerics of this process ------------------------------------------------------

// How this process's numpy sums dot products (probed once at import).
void probe_vector_math();
const core::VectorMath& vector_math();

// ---- conversions ------------------------------------------------------------------

// float(obj) for the numbers handed over by shapely, matplotlib and callers.
double as_double(py::handle obj);

// A Python float or int (bool included) as a double, without any conversion
// protocol; false for every other type and for ints beyond the double range.
bool plain_real(py::handle obj, double& out);

// An integral double as a Python int (OverflowError / ValueError for
// infinities and NaN, with the interpreter's texts).
py::object int_from_integral(double value);

// f"{obj}": a str as it is, a float's repr, an int's decimal digits; any
// other object through its own __format__.
py::str text_form(py::handle obj);

// str(obj).
py::str str_form(py::handle obj);

// f"{obj:.2f}".
py::str fixed2_form(py::handle obj);

// bool(a == b), with the full comparison protocol (no identity shortcut).
bool equal(py::handle a, py::handle b);

// bool(obj).
bool truthy(py::handle obj);

// ---- the module's functions -------------------------------------------------------

py::object project_geometry(py::object geometry);
// The record of `parcel_data` whose `columnname` equals `number` (strict
// equality); ValueError "Parcel with {column}={number} not found." when none does.
py::object selected_parcel(py::handle parcel_data, py::handle columnname, py::handle number);
py::object get_recommended_scale(py::object survey_width_m, py::object survey_height_m, py::object max_width_mm,
                                 py::object max_height_mm);
void add_north_arrow(py::object ax, py::object loc, py::object size);
void add_scale_bar(py::object ax, py::object scale, py::object position);
py::tuple generate_plot(py::object parcel_data, py::object selected_parcel_number, py::object road_data,
                        py::object columnname, py::object bounding_box, py::object max_width_mm,
                        py::object max_height_mm);
py::dict generate_plan_sheet(py::object parcel_data, py::object selected_parcel_number, py::object road_data,
                             py::object columnname, py::object lga, py::object district, py::object drawn_on,
                             py::object format, py::object dpi);

// project_geometry(shape(geojson)), through the module's attributes.
py::object project_shape(py::handle geojson);

// ---- passes of generate_plot ------------------------------------------------------

// Roads clipped to the view rectangle and drawn by geometry type.
void draw_roads(py::handle ax, py::handle road_geoms, py::handle viewport_poly);

// A text the plan placed, with what its candidate places are made of (in
// data metres; directions are unit vectors).
struct DrawnLabel {
    py::object text;  // the matplotlib Text
    core::LabelRole role = core::LabelRole::Furniture;
    core::Vec2 from;
    core::Vec2 to;
    core::Vec2 normal;
    std::optional<core::Vec2> refuge;
};

// What the beacon pass reads from the plan.
struct BoundaryContext {
    py::handle ax;
    py::handle target_geom;
    py::handle point_type;  // shapely.geometry.Point
    double scale = 0.0;
    int fontsize = 0;
    core::Vec2 centroid;
    std::vector<DrawnLabel>* labels = nullptr;  // receives every text the pass draws
    bool number_short_legs = false;             // the sheet: a leg too short is numbered
    bool draw_dots = true;                      // false: the caller draws all dots at once
};

// Beacon dots and names, leg labels; returns the schedule (a list of dicts).
py::list draw_boundary(const BoundaryContext& ctx, py::handle beacons);

// The parcel's name and area at its centroid (at its pole of inaccessibility
// when the centroid lies outside it), kept in `labels` with that pole as
// their refuge.
void draw_parcel_texts(py::handle ax, py::handle parcel_record, py::handle target_geom, py::handle centroid,
                       double scale, int fontsize, std::vector<DrawnLabel>& labels);

// Measures the rendered extent of every text on `ax` (those in `labels` with
// their roles, all others as fixed furniture) and moves the labels that
// overlap another text or cross an edge of `parcel` (its exterior, data
// metres) to free places; when nothing collides nothing is touched.
// Moved beacon names get a leader line to their beacon. Texts are measured
// with `renderer` (one at the figure's dpi). Returns how many labels moved.
std::size_t settle_labels(py::handle fig, py::handle ax, py::handle renderer, const std::vector<DrawnLabel>& labels,
                          py::handle parcel);

}  // namespace kavu::plots
