// The change feed on a database: installing and removing it, on a connection
// of its own.
//
// `database` names the database the way the host has it at hand: an
// SQLAlchemy engine (sync or async), a session bound to one, a URL text
// (postgresql:// or postgresql+asyncpg://), or None for DATABASE_URL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kavu::tile_gate {

namespace py = pybind11;

// The asyncpg DSN of `database` (ValueError for None without DATABASE_URL).
std::string database_dsn(py::handle database);

// A new asyncpg connection to `dsn` (an awaitable), with our application_name.
py::object connect_asyncpg(const std::string& dsn, std::string_view application_name);

// Binds install_change_feed and remove_change_feed (coroutine functions).
void define_change_feed(py::module_& m);

}  // namespace kavu::tile_gate
