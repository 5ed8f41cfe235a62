// Installing and removing the change feed: the core's SQL for the tables of
// LAYER_CONFIG as it stands at the call, run as one transaction on a
// connection opened for it and closed after.
#include "io/change_feed.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/async_function.hpp"
#include "core/change_feed.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

constexpr const char* INSTALL_DOC =
    "Install the change feed on the database (idempotent).\n\n"
    "database: an SQLAlchemy engine or session, a postgresql:// URL, or None for DATABASE_URL.\n"
    "Puts statement-level triggers on every table of LAYER_CONFIG that record each edit's\n"
    "layer and extents in \"kavu_feed\".\"change_queue\" in the edit's transaction and\n"
    "NOTIFY kavu_feed; run it again after LAYER_CONFIG changes. Returns the number of layers.";

constexpr const char* REMOVE_DOC =
    "Remove the change feed from the database: the schema \"kavu_feed\" with its queue,\n"
    "functions and triggers (idempotent). Changes still queued are dropped with it.";

// Reads LAYER_CONFIG anew at each call, so the SQL built from the result follows the configuration
// of that moment; layers added later have no triggers until the install runs again.
std::vector<core::Layer> catalogue_layers() {
    std::vector<core::Layer> layers;
    py::dict config = py::reinterpret_borrow<py::dict>(names::LAYER_CONFIG());
    for (auto item : config) layers.push_back(tile_layer(item.first, item.second, 0));
    return layers;
}

// Runs `sql` (several statements: one implicit transaction) on a connection of its own.
Coro run_script(std::string dsn, std::string sql) {
    py::object connection = co_await connect_asyncpg(dsn, "kavu change feed install");
    // Kept outside the try block because C++ does not allow co_await inside a catch handler, and
    // the connection still has to be closed with an await after a failure.
    py::object error;
    try {
        py::object done = co_await connection.attr("execute")(sql);
        (void)done;
    } catch (py::error_already_set& e) {
        error = e.value();
    }
    // Reached after success and after a Python error alike, cancellation included, so the session
    // does not outlive the call. If close itself raises, that error replaces the saved one.
    py::object closed = co_await connection.attr("close")();
    (void)closed;
    if (error) {
        // Raises the saved exception object again under its own type, so the caller sees the
        // database error or the cancellation as it was.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    co_return py::none();
}

// The DSN and the SQL are both made before run_script connects, so a bad argument or a layer the
// core rejects raises without touching the database.
Coro install_change_feed(py::object database) {
    const std::string dsn = database_dsn(database);
    const std::vector<core::Layer> layers = catalogue_layers();
    std::string sql;
    try {
        sql = core::change_feed_install_sql(layers);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    py::object done = co_await run_script(dsn, sql);
    (void)done;
    log_info("Change feed installed on " + std::to_string(layers.size()) + " layer(s)");
    co_return py::int_(layers.size());
}

// Does not read LAYER_CONFIG, so removal does not depend on which layers are configured now.
Coro remove_change_feed(py::object database) {
    const std::string dsn = database_dsn(database);
    py::object done = co_await run_script(dsn, core::change_feed_remove_sql());
    (void)done;
    log_info("Change feed removed");
    co_return py::none();
}

}  // namespace

std::string database_dsn(py::handle database) {
    py::object url;
    if (database.is_none()) {
        url = names::os().attr("environ").attr("get")("DATABASE_URL");
        if (url.is_none()) throw py::value_error("no database given and DATABASE_URL is not set");
    } else if (py::isinstance<py::str>(database)) {
        url = py::reinterpret_borrow<py::object>(database);
    } else {
        py::object holder = py::reinterpret_borrow<py::object>(database);
        // An engine carries its url itself; a session has none and is followed through bind to its
        // engine.
        if (!py::hasattr(holder, "url") && py::hasattr(holder, "bind")) holder = holder.attr("bind");
        py::object engine_url = holder.attr("url");
        // SQLAlchemy can mask the password when a URL is turned into text, and a masked one could
        // not log in; hence hide_password is false. The result therefore holds the real password
        // and must stay out of logs.
        url = py::hasattr(engine_url, "render_as_string")
                  ? engine_url.attr("render_as_string")(py::arg("hide_password") = false)
                  : py::str(engine_url);
    }
    return core::plain_postgres_dsn(to_str(url));
}

// Gives back the awaitable without waiting, so the caller sets the time limit: the consumer's
// replica check allows one second, while run_script adds no bound.
py::object connect_asyncpg(const std::string& dsn, std::string_view application_name) {
    py::dict server_settings;
    server_settings["application_name"] = std::string(application_name);
    return py::module_::import("asyncpg").attr("connect")(dsn, py::arg("server_settings") = server_settings);
}

void define_change_feed(py::module_& m) {
    py::object none = py::none();
    bridge::publish_async(m, "install_change_feed", INSTALL_DOC, &install_change_feed, {param("database", {}, none)});
    bridge::publish_async(m, "remove_change_feed", REMOVE_DOC, &remove_change_feed, {param("database", {}, none)});
}

}  // namespace kavu::tile_gate
