// kavu.plots: survey plans of land parcels, drawn with matplotlib.
//
// Start-up binds the libraries, switches matplotlib to the off-screen Agg
// backend with a serif font list, takes the host application's logger and
// builds the one transformer from Web Mercator to EPSG:26332, in which every
// plan is drawn (one drawing unit is one metre on the ground).
#include <pybind11/pybind11.h>

#include "bridge/function.hpp"
#include "bridge/module_init.hpp"

#include "plots.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace kavu::plots;

namespace {

void init_plots(py::module_& m) {
    m.doc() = "Survey plan renderer";
    kavu::bridge::bind_module_namespace(m);

    // 1. The standard modules and the drawing libraries.
    m.attr("io") = py::module_::import("io");
    m.attr("base64") = py::module_::import("base64");
    m.attr("math") = py::module_::import("math");
    m.attr("np") = py::module_::import("numpy");
    m.attr("mpl") = py::module_::import("matplotlib");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("patches") = py::module_::import("matplotlib.patches");
    // 2. Geometry and projection.
    m.attr("Polygon") = import_from("shapely.geometry", "Polygon");
    m.attr("LineString") = import_from("shapely.geometry", "LineString");
    m.attr("shape") = import_from("shapely.geometry", "shape");
    m.attr("transform") = import_from("shapely.ops", "transform");
    m.attr("Transformer") = import_from("pyproj", "Transformer");
    m.attr("CRS") = import_from("pyproj", "CRS");
    // 3. The host application's logger factory.
    m.attr("get_logger") = import_from("logger", "get_logger");

    // 4.-6. Off-screen drawing; every text of a plan in a serif face.
    m.attr("mpl").attr("use")("Agg");
    py::object rc = m.attr("mpl").attr("rcParams");
    rc["font.family"] = "serif";
    py::list serif;
    for (const char* family : {"DejaVu Serif", "Liberation Serif", "Times New Roman", "serif"}) serif.append(family);
    rc["font.serif"] = serif;

    // 7.-8.
    m.attr("logger") = m.attr("get_logger")();
    m.attr("logger").attr("info")("Loaded plots module");

    // 9.-10. One transformer for the life of the process.
    m.attr("SRC_CRS") = m.attr("CRS")("EPSG:3857");
    m.attr("DST_CRS") = m.attr("CRS")("EPSG:26332");
    m.attr("TRANSFORMER") =
        m.attr("Transformer").attr("from_crs")(m.attr("SRC_CRS"), m.attr("DST_CRS"), "always_xy"_a = true);

    probe_vector_math();

    // 11. The functions, with their defaults fixed now; no annotations and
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
    publish(m, "generate_plot", nullptr, &generate_plot,
            {param("parcel_data"), param("selected_parcel_number"), param("road_data"),
             param("columnname", {}, py::str("parcel_number")), param("bounding_box", {}, py::none()),
             param("max_width_mm", {}, py::int_(190)), param("max_height_mm", {}, py::int_(160))});
}

// The module is initialised in one execution step (PEP 489). A failure while
// binding it -- a missing library or host module, a CRS that cannot be built --
// leaves the import with that very exception, not a wrapper around it.
int exec_plots(PyObject* module) { return kavu::bridge::run_module_init(module, &init_plots); }

PyModuleDef_Slot plots_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_plots)},
#ifdef Py_mod_multiple_interpreters
    // The binding keeps the module namespace in a process-wide pointer.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef plots_def = {
    PyModuleDef_HEAD_INIT,
    "plots",      // m_name (the import system gives the full name)
    nullptr,      // m_doc, set while binding
    0,            // m_size: no per-module state
    nullptr,      // m_methods
    plots_slots,  // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_plots() { return PyModuleDef_Init(&plots_def); }
