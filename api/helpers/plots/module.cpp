// kavu.plots: survey plans of land parcels, drawn with matplotlib.
//
// Start-up binds the libraries, switches matplotlib to the off-screen Agg
// backend with a serif font list, takes the host application's logger and
// builds the one transformer from Web Mercator to EPSG:26332, in which every
// plan is drawn (one drawing unit is one metre on the ground).
#include <pybind11/pybind11.h>

#include "bridge/module_init.hpp"

#include "plots.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace kavu::plots;

namespace {

// The text signature Python's inspect module reads ("name(params)\n--\n\n");
// the functions carry no docstring beyond it.
std::string text_signature(const char* name, const char* params) { return std::string(name) + params + "\n--\n\n"; }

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

    // The functions, with their defaults fixed now.
    py::options options;
    options.disable_function_signatures();

    m.def("project_geometry", &project_geometry, text_signature("project_geometry", "(geometry)").c_str(),
          py::arg("geometry"));
    m.def("get_recommended_scale", &get_recommended_scale,
          text_signature("get_recommended_scale",
                         "(survey_width_m, survey_height_m, max_width_mm=190, max_height_mm=250)")
              .c_str(),
          py::arg("survey_width_m"), py::arg("survey_height_m"), py::arg("max_width_mm") = 190,
          py::arg("max_height_mm") = 250);
    m.def("add_north_arrow", &add_north_arrow,
          text_signature("add_north_arrow", "(ax, loc=(0.85, 0.85), size=0.1)").c_str(), py::arg("ax"),
          py::arg("loc") = py::make_tuple(0.85, 0.85), py::arg("size") = 0.1);
    m.def("add_scale_bar", &add_scale_bar, text_signature("add_scale_bar", "(ax, scale, position=(0.5, 0.05))").c_str(),
          py::arg("ax"), py::arg("scale"), py::arg("position") = py::make_tuple(0.5, 0.05));
    m.def("generate_plot", &generate_plot,
          text_signature("generate_plot",
                         "(parcel_data, selected_parcel_number, road_data, columnname='parcel_number', "
                         "bounding_box=None, max_width_mm=190, max_height_mm=160)")
              .c_str(),
          py::arg("parcel_data"), py::arg("selected_parcel_number"), py::arg("road_data"),
          py::arg("columnname") = "parcel_number", py::arg("bounding_box") = py::none(), py::arg("max_width_mm") = 190,
          py::arg("max_height_mm") = 160);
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
