#include <pybind11/pybind11.h>

PYBIND11_MODULE(plots, m) { m.doc() = "Survey plan renderer"; }
