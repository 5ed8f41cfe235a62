// A connection of the session's engine for one statement, taken straight
// from the engine's pool.
//
// A statement that reads one value needs one connection and nothing of the
// session's transaction. Taken through the session, that connection costs
// the session's transaction, an AsyncConnection and their state changes at
// checkout, and as much again when the scope commits and closes (about 0.3 ms
// of CPU per tile miss on CPython 3.8, more than the statement itself); a
// Connection of the same engine from the same pool costs a tenth of that.
// The pool, its checks at checkout and its reset on return stay SQLAlchemy's,
// and the session is still committed and closed by its transaction scope,
// with nothing of its own to commit. The engine's connection is lent only
// where the session would show no difference: an AsyncSession whose Session
// picks its bind as SQLAlchemy's own does, bound to one engine of the asyncpg
// driver, with no transaction begun and no listener of its execute or begin
// events. Everywhere else the statement runs on the session's own connection.
#pragma once

#include <pybind11/pybind11.h>

#include "bridge/coroutine.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// The engine (SQLAlchemy's Engine under the AsyncEngine) whose pool may lend
// `db`'s statement a connection, or None where the session's own is used.
py::object lending_engine(const py::object& db);

// A Connection of `engine`, checked out of its pool in SQLAlchemy's greenlet
// (Engine.connect, with its wrapping of a failed connect and its events).
bridge::Coro engine_connection(py::object engine);

// The Session under `db` when committing and closing it can touch no
// connection (no transaction begun, nothing to flush) and nobody listens to
// what those do. Its commit would then begin a transaction only to end it
// at once, and is left out; its close is called as it is, with no greenlet
// to run it in (on a lent statement's session, a few tens of microseconds
// a miss). None otherwise: the caller awaits db.commit() and db.close().
// AsyncSession's and Session's own commit and close only.
py::object idle_sync_session(const py::object& db);

// Hands `connection` back to its pool (Connection.close), or, when its
// driver connection was lost, invalidates it so that no other request gets
// it.
bridge::Coro release_engine_connection(py::object connection, bool lost);

}  // namespace kavu::tile_gate
