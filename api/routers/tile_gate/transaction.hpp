// db_transaction: the transaction scope every endpoint wraps its database
// work in (commit on success, rollback and re-raise on an Exception, close
// always).
#pragma once

#include <pybind11/pybind11.h>

namespace kavu::tile_gate {

namespace py = pybind11;

void define_db_transaction(py::module_& m);

}  // namespace kavu::tile_gate
