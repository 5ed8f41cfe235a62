// db_transaction: the transaction scope every endpoint wraps its database
// work in (commit on success, rollback and re-raise on an Exception, close
// always), and the bounded way the endpoints run their statements in it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

void define_db_transaction(py::module_& m);

// What a query hands back: result.scalar_one_or_none() or result.first().
enum class Take { ScalarOrNone, FirstRow };

// Whether the statement runs inside `async with db_transaction(db):` or
// straight on the session (the reprojection of a bounding box).
enum class Scope { Transaction, Session };

// The statement text(sql), with `params` unless None, under
// asyncio.wait_for(timeout); returns what `take` reads from the result.
// The whole database interaction -- taking the connection, the statement,
// commit or rollback and close -- is bounded by the time-out plus
// DB_CLEANUP_MARGIN: past that the connection is terminated, so that the
// pool never gets it back, and asyncio.TimeoutError is raised. A read whose
// connection was lost before its transaction ended (during the statement or
// at the commit; the driver's refusal of a closed or out-of-step connection
// and the pool's giving up at checkout count as lost) is run once more on a
// fresh connection within what is left of the time-out. Any other error
// leaves as it is, after the scope has rolled back and closed the session.
bridge::Coro query_in_transaction(py::object db, std::string sql, py::object params, double timeout, Take take,
                                  Scope scope = Scope::Transaction);

// True when `error` says the session's connection is gone: SQLAlchemy
// invalidated it, the server ended the session (by SQLSTATE), the driver
// refused the connection as closed or out of step, or the pool found no
// connection that passed its checks.
bool is_connection_loss(const py::handle& error);

// The SQLSTATE of a database error (the driver's, under SQLAlchemy's
// wrapper), or nullopt when it carries none.
std::optional<std::string> sqlstate_of(const py::handle& error);

}  // namespace kavu::tile_gate
