// generate_plot: one survey plan from the parcel records to the base64 PNG.
#include <string>

#include "core/scale.hpp"
#include "core/style.hpp"
#include "core/view.hpp"
#include "figure.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = core::style;

namespace {

// Shared by the log line and the error, which reads for example "Parcel with parcel_number=17 not
// found."
std::string parcel_text(const char* before, py::handle columnname, py::handle number, const char* after) {
    return std::string(before) + utf8(text_form(columnname)) + "=" + utf8(text_form(number)) + after;
}

}  // namespace

// The first record whose key equals the number (strict equality: "17" is
// not 17); ValueError when there is none.
py::object selected_parcel(py::handle parcel_data, py::handle columnname, py::handle number) {
    // Stops at the first match, so a record without the column raises only if it comes before that
    // match.
    for (py::handle p : parcel_data) {
        if (equal(p[columnname], number)) return py::reinterpret_borrow<py::object>(p);
    }
    throw py::value_error(parcel_text("Parcel with ", columnname, number, " not found."));
}

namespace {

// bounding_box unpacked into exactly four values, with the interpreter's errors.
void unpack_four(py::handle box, double out[4]) {
    PyObject* it = PyObject_GetIter(box.ptr());
    if (!it) {
        // Only a type that cannot be iterated at all gets the unpacking message; a TypeError
        // raised inside an object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(box.ptr())->tp_iter == nullptr &&
            !PySequence_Check(box.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(box.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    // All four values are collected before any is converted, so a wrong count is reported ahead of
    // a value that is not a number, as in Python's own unpacking.
    py::object values[4];
    for (int i = 0; i < 4; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        // A null means either the end or an error, told apart by the pending exception. At the
        // end, i is the number of values already read: three values give "got 3".
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    // One more item is requested to detect a box that is too long; an iterator that fails at this
    // point is caught by the check after it.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (int i = 0; i < 4; ++i) out[i] = as_double(values[i]);
}

// print(value) as module code calls it (a redirected sys.stdout gets the line).
void print_line(py::handle value) { globals::print()(value); }

}  // namespace

// Projects the geometries, chooses the area and scale, draws from roads to scale bar, settles the
// labels and only then saves. Returns the PNG as base64 text, the map size in millimetres as the
// caller gave it, the scale and the schedule from draw_boundary. A Python error at any step leaves
// as an exception.
py::tuple generate_plot(py::object parcel_data, py::object selected_parcel_number, py::object road_data,
                        py::object columnname, py::object bounding_box, py::object max_width_mm,
                        py::object max_height_mm) {
    // Logged before the search, so a request for an unknown parcel also leaves a trace.
    globals::logger().attr("info")(parcel_text("Generating plot for ", columnname, selected_parcel_number, ""));

    py::object target_parcel_data = selected_parcel(parcel_data, columnname, selected_parcel_number);

    py::object target_geom = project_shape(target_parcel_data[py::str("geometry")]);

    // Every record with the selected number is left out of the neighbours.
    py::list neighbor_geoms;
    // This is a second pass over parcel_data after selected_parcel's, so it must be a list or
    // another collection that can be iterated again, not a generator.
    for (py::handle p : parcel_data) {
        if (equal(p[columnname], selected_parcel_number)) continue;
        neighbor_geoms.append(project_shape(p[py::str("geometry")]));
    }

    py::list road_geoms;
    // None and an empty list both mean a plan without roads.
    if (truthy(road_data)) {
        for (py::handle r : road_data) road_geoms.append(project_shape(r[py::str("geometry")]));
    }

    core::FitArea area;
    // An empty box counts as none given and falls back to the parcel's own bounds, instead of
    // failing in unpack_four.
    if (truthy(bounding_box)) {
        double b[4];
        unpack_four(bounding_box, b);
        area = core::fit_bounding_box(b[0], b[1], b[2], b[3]);
    } else {
        py::object bounds = target_geom.attr("bounds");
        py::object centroid = target_geom.attr("centroid");
        area = core::fit_parcel(as_double(bounds[py::int_(0)]), as_double(bounds[py::int_(1)]),
                                as_double(bounds[py::int_(2)]), as_double(bounds[py::int_(3)]),
                                as_double(centroid.attr("x")), as_double(centroid.attr("y")));
    }

    py::object scale = globals::get_recommended_scale()(area.survey_w, area.survey_h, max_width_mm, max_height_mm);
    print_line(scale);
    // The core calculates with the double, while the original Python object is what gets printed,
    // passed to the scale bar and returned, so its type is preserved.
    const double scale_value = as_double(scale);

    const core::PlanView view = core::plan_view(area, as_double(max_width_mm), as_double(max_height_mm), scale_value);

    PlanFigure figure(globals::plt(), view.fig_w_in, view.fig_h_in, style::PLAN_DPI);
    const py::object& fig = figure.fig();

    // Left, bottom, width and height as fractions of the figure: the axes fill it completely,
    // because any margin would shrink the map and falsify its scale.
    py::list rect;
    for (int v : {0, 0, 1, 1}) rect.append(v);
    py::object ax = fig.attr("add_axes")(rect);
    // A metre must be as long across as it is up; settle_labels relies on this when it passes the
    // label normals to the page unchanged.
    ax.attr("set_aspect")("equal");
    ax.attr("set_xlim")(py::make_tuple(view.xlim_lo, view.xlim_hi));
    ax.attr("set_ylim")(py::make_tuple(view.ylim_lo, view.ylim_hi));
    ax.attr("axis")("off");

    // The visible rectangle in ground coordinates, counterclockwise from the lower left; Polygon
    // closes the ring itself. It serves both the roads and the neighbour test.
    py::list corners;
    corners.append(py::make_tuple(view.xlim_lo, view.ylim_lo));
    corners.append(py::make_tuple(view.xlim_hi, view.ylim_lo));
    corners.append(py::make_tuple(view.xlim_hi, view.ylim_hi));
    corners.append(py::make_tuple(view.xlim_lo, view.ylim_hi));
    py::object viewport_poly = globals::Polygon()(corners);

    draw_roads(ax, road_geoms, viewport_poly);

    // Neighbours are tested, not clipped: the axes limits crop them.
    for (py::handle n_geom : neighbor_geoms) {
        if (!truthy(n_geom.attr("intersects")(viewport_poly))) continue;
        // Only the outer ring is filled, so holes are covered too. The geometry must be a single
        // polygon, since a multipolygon has no exterior.
        py::object xy = n_geom.attr("exterior").attr("xy");
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)], "color"_a = style::NEIGHBOUR_FILL,
                        "edgecolor"_a = style::NEIGHBOUR_EDGE, "linewidth"_a = style::NEIGHBOUR_EDGE_WIDTH,
                        "zorder"_a = style::Z_NEIGHBOUR);
    }

    {
        py::object xy = target_geom.attr("exterior").attr("xy");
        // The zorder values, not the order of the calls, decide what lies on top.
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)],
                        "color"_a = py::make_tuple(1, style::PARCEL_FILL_GREEN_BLUE, style::PARCEL_FILL_GREEN_BLUE, 1),
                        "edgecolor"_a = style::PARCEL_EDGE, "linewidth"_a = style::PARCEL_EDGE_WIDTH,
                        "zorder"_a = style::Z_PARCEL);
    }

    const int fontsize = core::label_font_size(scale_value);
    // Only a missing key gives the empty list; a "boundary" that is present but None is passed on
    // as None.
    py::object beacons = target_parcel_data.attr("get")("boundary", py::list());
    py::object centroid = target_geom.attr("centroid");
    const double centroid_x = as_double(centroid.attr("x"));
    const double centroid_y = as_double(centroid.attr("y"));

    py::object point_type = import_from("shapely.geometry", "Point");
    // draw_parcel_texts appends to this list and the context points to it, so it must outlive ctx
    // and stay in place until settle_labels has read it.
    std::vector<DrawnLabel> labels;
    BoundaryContext ctx;
    ctx.ax = ax;
    ctx.target_geom = target_geom;
    ctx.point_type = point_type;
    ctx.scale = scale_value;
    ctx.fontsize = fontsize;
    ctx.centroid = {centroid_x, centroid_y};
    ctx.labels = &labels;
    py::list schedule = draw_boundary(ctx, beacons);

    draw_parcel_texts(ax, target_parcel_data, target_geom, centroid, scale_value, fontsize, labels);

    // Both must be drawn before settle_labels, which finds their texts on the axes and treats them
    // as fixed obstacles.
    globals::add_north_arrow()(ax);
    globals::add_scale_bar()(ax, scale);

    // The canvas's own renderer: saving the PNG draws with the same one.
    settle_labels(fig, ax, fig.attr("canvas").attr("get_renderer")(), labels, target_geom);

    py::object buf = globals::io().attr("BytesIO")();
    // The dpi is the one given to PlanFigure, so the labels are saved at the resolution at which
    // they were measured.
    fig.attr("savefig")(buf, "format"_a = "png", "dpi"_a = style::PLAN_DPI, "transparent"_a = false);
    buf.attr("seek")(0);
    // pyplot holds on to a figure until it is closed, which would add up in a long-running
    // process. The PNG is already in buf, so the figure is no longer needed.
    figure.close();

    // b64encode returns bytes; decoding them gives the caller an ordinary str.
    py::object image64 = globals::base64().attr("b64encode")(buf.attr("getvalue")()).attr("decode")("utf-8");
    return py::make_tuple(image64, py::make_tuple(max_width_mm, max_height_mm), scale, schedule);
}

}  // namespace kavu::plots
