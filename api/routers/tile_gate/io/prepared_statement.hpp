// The tile statement as a prepared statement of the session's own asyncpg
// connection.
//
// SQLAlchemy's execute of text() on an asyncpg-bound session costs a
// compile-cache lookup, a BEGIN, the statement and a COMMIT, with its result
// machinery around them. Here the statement goes straight to the driver
// connection that the session checked out of its pool: asyncpg's own
// statement cache prepares it once per connection, keyed by its text (so an
// edited catalogue, which changes the text, simply gets a new statement, and
// asyncpg re-prepares one whose result type a DDL change made stale). The
// session, its transaction scope, commit, rollback, close and the pool stay
// SQLAlchemy's. A session that is bound to anything else, whose connection
// has listeners of the events around an execute (the host's tracing or
// statement log would miss the statement), or whose text has no faithful
// positional form, runs text().
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "bridge/coroutine.hpp"
#include "core/positional_sql.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

struct PreparedRoute {
    py::object driver;           // the asyncpg.Connection under the session
    py::object sync_connection;  // SQLAlchemy's Connection that holds it
    py::object adapter;          // SQLAlchemy's DBAPI adapter around the driver
    core::PositionalSql statement;
    py::tuple arguments;  // the values of statement.names, in order
};

// The route for `sql` with `params` (a dict or None) on `connection`, the
// session's AsyncConnection; nullopt where text() must run it.
std::optional<PreparedRoute> prepared_route(const py::object& connection, const std::string& sql,
                                            const py::object& params);

// The same on `sync_connection`, a Connection of SQLAlchemy's (one the
// engine lent, io/engine_connection.hpp).
std::optional<PreparedRoute> prepared_route_on(const py::object& sync_connection, const std::string& sql,
                                               const py::object& params);

// result.scalar_one_or_none() of the statement, awaited for at most
// `timeout` (bridge::bounded_wait, asyncio.wait_for's bound in the caller's
// own task): None for no row, the first column of the one row, and
// SQLAlchemy's MultipleResultsFound for more. A driver error comes out as the
// session's execute would have raised it (SQLAlchemy's wrapper with the
// SQLSTATE under .orig, the connection invalidated when it is gone).
bridge::Coro scalar_one_or_none_prepared(PreparedRoute route, double timeout);

}  // namespace kavu::tile_gate
