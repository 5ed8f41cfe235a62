// generate_plot: one survey plan from the parcel records to the base64 PNG.
#include <mutex>
#include <string>

#include "core/label_anchor.hpp"
#include "core/scale.hpp"
#include "core/style.hpp"
#include "core/view.hpp"
#include "plots.hpp"

namespace kavu::plots {

using namespace pybind11::literals;
namespace style = plan::style;

namespace {

plan::Ring ring_of(const py::handle& ring) {
    plan::Ring out;
    for (py::handle xy : ring.attr("coords")) out.push_back({as_double(xy[py::int_(0)]), as_double(xy[py::int_(1)])});
    return out;
}

// The polygon's exterior, then its holes.
std::vector<plan::Ring> parcel_rings(const py::object& polygon) {
    std::vector<plan::Ring> rings{ring_of(polygon.attr("exterior"))};
    for (py::handle hole : polygon.attr("interiors")) rings.push_back(ring_of(hole));
    return rings;
}

// pyplot's figure registry is plain Python state: numbering a new figure and
// finding one to close are not atomic, so two renders in different threads
// could be handed the same figure, or fail while the registry changes under
// them. Renders take turns for those two steps only; drawing and saving run
// on each render's own figure. The GIL is released while waiting. The same
// thread may come back in (a render started from inside pyplot's own code).
std::recursive_mutex& registry_mutex() {
    static std::recursive_mutex m;  // a plain C++ object: safe to outlive the interpreter
    return m;
}

class RegistryTurn {
public:
    RegistryTurn() : lock_(registry_mutex(), std::defer_lock) {
        if (!lock_.try_lock()) {
            py::gil_scoped_release nogil;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// The figure of one plan. It is saved and closed by reference, never as
// pyplot's "current" figure (which another thread may change at any time),
// and closed on every path: a render that fails leaves nothing open.
class PlanFigure {
public:
    PlanFigure(py::object plt, const plan::PlanView& view) : plt_(std::move(plt)) {
        RegistryTurn turn;
        fig_ =
            plt_.attr("figure")("figsize"_a = py::make_tuple(view.fig_w_in, view.fig_h_in), "dpi"_a = style::kPlanDpi);
    }

    PlanFigure(const PlanFigure&) = delete;
    PlanFigure& operator=(const PlanFigure&) = delete;

    ~PlanFigure() {
        if (!fig_) return;
        try {
            close();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("kavu.plots.generate_plot: closing the figure");
        } catch (...) {
        }
    }

    const py::object& fig() const { return fig_; }

    void close() {
        py::object fig = std::move(fig_);
        RegistryTurn turn;
        plt_.attr("close")(fig);
    }

private:
    py::object plt_;
    py::object fig_;
};

std::string parcel_text(const char* before, py::handle columnname, py::handle number, const char* after) {
    return std::string(before) + utf8(text_form(columnname)) + "=" + utf8(text_form(number)) + after;
}

// bounding_box unpacked into exactly four values, with the interpreter's errors.
void unpack_four(py::handle box, double out[4]) {
    PyObject* it = PyObject_GetIter(box.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(box.ptr())->tp_iter == nullptr &&
            !PySequence_Check(box.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(box.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[4];
    for (int i = 0; i < 4; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (int i = 0; i < 4; ++i) out[i] = as_double(values[i]);
}

bool truthy(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// print(value) as module code calls it (a redirected sys.stdout gets the line).
void print_line(py::handle value) { globals::print()(value); }

py::object projected(py::handle geojson) { return globals::project_geometry()(globals::shape()(geojson)); }

}  // namespace

py::tuple generate_plot(py::object parcel_data, py::object selected_parcel_number, py::object road_data,
                        py::object columnname, py::object bounding_box, py::object max_width_mm,
                        py::object max_height_mm) {
    globals::logger().attr("info")(parcel_text("Generating plot for ", columnname, selected_parcel_number, ""));

    // The selected parcel: the first record whose key equals the number
    // (strict equality: "17" is not 17).
    py::object target_parcel_data;
    for (py::handle p : parcel_data) {
        if (equal(p[columnname], selected_parcel_number)) {
            target_parcel_data = py::reinterpret_borrow<py::object>(p);
            break;
        }
    }
    if (!target_parcel_data) {
        throw py::value_error(parcel_text("Parcel with ", columnname, selected_parcel_number, " not found."));
    }

    py::object target_geom = projected(target_parcel_data[py::str("geometry")]);

    // Every record with the selected number is left out of the neighbours.
    py::list neighbor_geoms;
    for (py::handle p : parcel_data) {
        if (equal(p[columnname], selected_parcel_number)) continue;
        neighbor_geoms.append(projected(p[py::str("geometry")]));
    }

    py::list road_geoms;
    if (truthy(road_data)) {
        for (py::handle r : road_data) road_geoms.append(projected(r[py::str("geometry")]));
    }

    plan::FitArea area;
    if (truthy(bounding_box)) {
        double b[4];
        unpack_four(bounding_box, b);
        area = plan::fit_bounding_box(b[0], b[1], b[2], b[3]);
    } else {
        py::object bounds = target_geom.attr("bounds");
        py::object centroid = target_geom.attr("centroid");
        area = plan::fit_parcel(as_double(bounds[py::int_(0)]), as_double(bounds[py::int_(1)]),
                                as_double(bounds[py::int_(2)]), as_double(bounds[py::int_(3)]),
                                as_double(centroid.attr("x")), as_double(centroid.attr("y")));
    }

    py::object scale = globals::get_recommended_scale()(area.survey_w, area.survey_h, max_width_mm, max_height_mm);
    print_line(scale);
    const double scale_value = as_double(scale);

    const plan::PlanView view = plan::plan_view(area, as_double(max_width_mm), as_double(max_height_mm), scale_value);

    PlanFigure figure(globals::plt(), view);
    const py::object& fig = figure.fig();

    py::list rect;
    for (int v : {0, 0, 1, 1}) rect.append(v);
    py::object ax = fig.attr("add_axes")(rect);
    ax.attr("set_aspect")("equal");
    ax.attr("set_xlim")(py::make_tuple(view.xlim_lo, view.xlim_hi));
    ax.attr("set_ylim")(py::make_tuple(view.ylim_lo, view.ylim_hi));
    ax.attr("axis")("off");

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
        py::object xy = n_geom.attr("exterior").attr("xy");
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)], "color"_a = style::kNeighbourFill,
                        "edgecolor"_a = style::kNeighbourEdge, "linewidth"_a = style::kNeighbourEdgeWidth,
                        "zorder"_a = style::kZNeighbour);
    }

    {
        py::object xy = target_geom.attr("exterior").attr("xy");
        ax.attr("fill")(xy[py::int_(0)], xy[py::int_(1)],
                        "color"_a = py::make_tuple(1, style::kParcelFillGreenBlue, style::kParcelFillGreenBlue, 1),
                        "edgecolor"_a = style::kParcelEdge, "linewidth"_a = style::kParcelEdgeWidth,
                        "zorder"_a = style::kZParcel);
    }

    const int fontsize = plan::label_font_size(scale_value);
    py::object beacons = target_parcel_data.attr("get")("boundary", py::list());
    py::object centroid = target_geom.attr("centroid");
    const double centroid_x = as_double(centroid.attr("x"));
    const double centroid_y = as_double(centroid.attr("y"));

    py::object point_type = import_from("shapely.geometry", "Point");
    BoundaryContext ctx;
    ctx.ax = ax;
    ctx.target_geom = target_geom;
    ctx.point_type = point_type;
    ctx.scale = scale_value;
    ctx.fontsize = fontsize;
    ctx.centroid = {centroid_x, centroid_y};
    py::list schedule = draw_boundary(ctx, beacons);

    // The name and area sit at the centroid, or inside the parcel when the
    // centroid lies outside it (a concave parcel).
    py::object label_x = centroid.attr("x");
    double label_y = centroid_y;
    if (auto anchor = plan::label_anchor_off_centroid(parcel_rings(target_geom), {centroid_x, centroid_y})) {
        label_x = py::float_(anchor->x);
        label_y = anchor->y;
    }
    ax.attr("text")(label_x, plan::parcel_name_y(label_y, scale_value),
                    str_form(target_parcel_data[py::str("name")]), "fontsize"_a = fontsize + 2,
                    "fontweight"_a = "bold", "ha"_a = "center", "va"_a = "bottom", "zorder"_a = style::kZParcelText);
    py::object area_val = target_parcel_data.attr("get")("area", 0);
    ax.attr("text")(label_x, plan::parcel_area_y(label_y),
                    utf8(text_form(area_val)) + style::kAreaUnit, "fontsize"_a = fontsize - 2, "ha"_a = "center",
                    "va"_a = "top", "zorder"_a = style::kZParcelText);

    globals::add_north_arrow()(ax);
    globals::add_scale_bar()(ax, scale);

    py::object buf = globals::io().attr("BytesIO")();
    fig.attr("savefig")(buf, "format"_a = "png", "dpi"_a = style::kPlanDpi, "transparent"_a = false);
    buf.attr("seek")(0);
    figure.close();

    py::object image64 = globals::base64().attr("b64encode")(buf.attr("getvalue")()).attr("decode")("utf-8");
    return py::make_tuple(image64, py::make_tuple(max_width_mm, max_height_mm), scale, schedule);
}

}  // namespace kavu::plots
