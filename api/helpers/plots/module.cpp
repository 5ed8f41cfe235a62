// kavu.plots: survey plans of land parcels, drawn with matplotlib.
//
// Start-up binds the libraries, switches matplotlib to the off-screen Agg
// backend with a serif font list, takes the host application's logger and
// builds the one transformer from Web Mercator to EPSG:26332, in which every
// plan is drawn (one drawing unit is one metre on the ground).
#include <pybind11/pybind11.h>

#include "bridge/function.hpp"
#include "bridge/module_init.hpp"

#include "plan_metrics.hpp"
#include "plots.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace kavu::plots;

namespace {

constexpr const char* SHEET_DOC = R"(The print sheet of a parcel's survey plan.

generate_plan_sheet(parcel_data, selected_parcel_number, road_data,
                    columnname="parcel_number", lga=None, district=None,
                    drawn_on=None, format="pdf", dpi=300) -> dict

The records are those of generate_plot. The selected record's "name",
"area" (m2; the polygon's own area when missing) and "boundary" are read,
and its "lga" and "district" where the arguments of those names are None;
neighbours and roads with a "name" are named on the map. drawn_on (a date,
or its text; today when None) is the date of drawing.

The sheet is A4 or A3, portrait or landscape, whichever shows the parcel at
the smallest standard scale, drawn at that true scale inside a 2 cm margin,
with the title block (plot, LGA and district, area, scale 1:N, projection
and datum, date, an empty surveyor's certificate), the coordinates of every
beacon in EPSG:26332 and the numbered schedule of the short legs.

format "pdf" or "png" (at dpi dots per inch). Returns a dict: "content"
(the file's bytes), "format", "paper" ("A4", "A3"), "orientation"
("portrait", "landscape"), "page_mm" (width, height), "map_frame_mm"
(x, y, width, height from the page's lower left corner), "scale" (N),
"coordinates" (a dict per beacon: "beacon", "easting", "northing", as
printed), "schedule" (the short legs: "number", "from", "to", "bearing",
"distance") and "complete" (False when the boundary has more beacons than
the tables of any paper hold: the tables are then left off the sheet).)";

void init_plots(py::module_& m) {
    m.doc() = "Survey plan renderer";
    kavu::bridge::bind_module_namespace(m);

    // The standard modules and the drawing libraries.
    m.attr("io") = py::module_::import("io");
    m.attr("base64") = py::module_::import("base64");
    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");
    m.attr("mpl") = py::module_::import("matplotlib");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("patches") = py::module_::import("matplotlib.patches");
    // Geometry and projection.
    m.attr("Polygon") = import_from("shapely.geometry", "Polygon");
    m.attr("LineString") = import_from("shapely.geometry", "LineString");
    m.attr("shape") = import_from("shapely.geometry", "shape");
    m.attr("transform") = import_from("shapely.ops", "transform");
    m.attr("Transformer") = import_from("pyproj", "Transformer");
    m.attr("CRS") = import_from("pyproj", "CRS");
    // The host application's logger factory.
    m.attr("get_logger") = import_from("logger", "get_logger");

    // Off-screen drawing; every text of a plan in a serif face.
    m.attr("mpl").attr("use")("Agg");
    py::object rc = m.attr("mpl").attr("rcParams");
    rc["font.family"] = "serif";
    py::list serif;
    for (const char* family : {"DejaVu Serif", "Liberation Serif", "Times New Roman", "serif"}) serif.append(family);
    rc["font.serif"] = serif;

    // The host logger, and the line that says the module is loaded.
    m.attr("logger") = m.attr("get_logger")();
    m.attr("logger").attr("info")("Loaded plots module");

    // One transformer for the life of the process.
    m.attr("SRC_CRS") = m.attr("CRS")("EPSG:3857");
    m.attr("DST_CRS") = m.attr("CRS")("EPSG:26332");
    m.attr("TRANSFORMER") =
        m.attr("Transformer").attr("from_crs")(m.attr("SRC_CRS"), m.attr("DST_CRS"), "always_xy"_a = true);

    probe_vector_math();

    // Plans drawn, their time and failures, beside the tile service's figures.
    kavu::bridge::configure_tracing("kavu.plots");
    const std::string metrics_off = open_plan_metrics();
    if (!metrics_off.empty()) m.attr("logger").attr("info")("Metrics are off: " + metrics_off);

    // The functions, with their defaults fixed now; no annotations and
    // no docstrings, as the renderer's functions have none.
    using kavu::bridge::param, kavu::bridge::publish;
    publish(m, "project_geometry", nullptr, &project_geometry, {param("geometry")});
    publish(m, "get_recommended_scale", nullptr, &get_recommended_scale,
            {param("survey_width_m"), param("survey_height_m"), param("max_width_mm", {}, py::int_(190)),
             param("max_height_mm", {}, py::int_(250))});
    publish(m, "add_north_arrow", nullptr, &add_north_arrow,
            {param("ax"), param("loc", {}, py::make_tuple(0.85, 0.85)), param("size", {}, py::float_(0.1))});
    publish(m, "add_scale_bar", nullptr, &add_scale_bar,
            {param("ax"), param("scale"), param("position", {}, py::make_tuple(0.5, 0.05))});
    publish(m, "generate_plot", nullptr, &Timed<kavu::metrics::Plan::Plan, &generate_plot>::call,
            {param("parcel_data"), param("selected_parcel_number"), param("road_data"),
             param("columnname", {}, py::str("parcel_number")), param("bounding_box", {}, py::none()),
             param("max_width_mm", {}, py::int_(190)), param("max_height_mm", {}, py::int_(160))});
    publish(m, "generate_plan_sheet", SHEET_DOC, &Timed<kavu::metrics::Plan::Sheet, &generate_plan_sheet>::call,
            {param("parcel_data"), param("selected_parcel_number"), param("road_data"),
             param("columnname", {}, py::str("parcel_number")), param("lga", {}, py::none()),
             param("district", {}, py::none()), param("drawn_on", {}, py::none()), param("format", {}, py::str("pdf")),
             param("dpi", {}, py::int_(300))});
}

}  // namespace

// A failure while binding the module -- a missing library or host module, a
// CRS that cannot be built -- leaves the import with that very exception.
KAVU_EXTENSION_MODULE(plots, init_plots)
