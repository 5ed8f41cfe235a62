#include <pybind11/pybind11.h>

PYBIND11_MODULE(tile_gate, m) { m.doc() = "Cadastral vector tile service"; }
