// db_transaction: the transaction scope every endpoint wraps its database
// work in (commit on success, rollback and re-raise on an Exception, close
// always).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

void define_db_transaction(py::module_& m);

// What a query hands back: result.scalar_one_or_none() or result.first().
enum class Take { ScalarOrNone, FirstRow };

// `async with db_transaction(db):` the statement text(sql), with `params`
// unless None, under asyncio.wait_for(timeout) (the execution only, not the
// commit or close); returns what `take` reads from the result. Errors leave
// as they are, after the scope has rolled back and closed the session.
bridge::Coro query_in_transaction(py::object db, std::string sql, py::object params, double timeout, Take take);

}  // namespace kavu::tile_gate
