#include "prepared_statement.hpp"

#include <string>

#include "names.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// The events SQLAlchemy fires around one execute, by whose dispatch holds them.
constexpr const char* CONNECTION_STATEMENT_EVENTS[] = {"before_execute", "after_execute", "before_cursor_execute",
                                                       "after_cursor_execute"};
constexpr const char* DIALECT_STATEMENT_EVENTS[] = {"handle_error", "do_execute", "do_execute_no_params",
                                                    "do_setinputsizes"};

// True when any listener (of the connection, its engine or their classes)
// waits for one of them; also where a dispatch is not as expected.
bool has_statement_listeners(const py::handle& connection) {
    auto any_listening = [](const py::handle& owner, const auto& events) {
        py::object dispatch = py::getattr(owner, "dispatch", py::none());
        if (dispatch.is_none()) return true;
        for (const char* event : events) {
            py::object listeners = py::getattr(dispatch, event, py::bool_(true));
            if (PyObject_IsTrue(listeners.ptr()) != 0) return true;
        }
        return false;
    };
    return any_listening(connection, CONNECTION_STATEMENT_EVENTS) ||
           any_listening(py::getattr(connection, "dialect", py::none()), DIALECT_STATEMENT_EVENTS);
}

// asyncpg.Connection, kept for the process once asyncpg is imported; None
// before that (only an imported asyncpg can have made the session's
// connection, and importing it here would cost a session of another kind).
py::object asyncpg_connection_type() {
    static PyObject* connection_type = nullptr;
    if (connection_type == nullptr) {
        PyObject* asyncpg = PyImport_GetModule(py::str("asyncpg").ptr());
        if (asyncpg == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        py::object type = py::getattr(py::reinterpret_steal<py::object>(asyncpg), "Connection", py::none());
        if (type.is_none()) return type;
        connection_type = type.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(connection_type);
}

// Runs in SQLAlchemy's greenlet (closing an invalidated connection awaits):
// the adapter turns the asyncpg error into its DBAPI error, and the
// Connection wraps that as its execute does, invalidating a lost connection.
// An error the adapter does not translate leaves as it is, as from execute.
py::cpp_function sqlalchemy_translation(const PreparedRoute& route) {
    return py::cpp_function([adapter = route.adapter, connection = route.sync_connection,
                             statement = py::str(route.statement.sql), arguments = route.arguments](py::object error) {
        try {
            adapter.attr("_handle_exception")(error);
        } catch (py::error_already_set& translated) {
            if (translated.value().is(error)) throw;
            connection.attr("_handle_dbapi_exception")(translated.value(), statement, arguments, py::none(),
                                                       py::none());
        }
        throw std::logic_error("the DBAPI adapter let a driver error pass unraised");
    });
}

}  // namespace

std::optional<PreparedRoute> prepared_route(const py::object& connection, const std::string& sql,
                                            const py::object& params) {
    try {
        py::object connection_type = asyncpg_connection_type();
        if (connection.is_none() || connection_type.is_none()) return std::nullopt;
        PreparedRoute route;
        route.sync_connection = py::getattr(connection, "sync_connection", py::none());
        if (route.sync_connection.is_none()) return std::nullopt;
        if (has_statement_listeners(route.sync_connection)) return std::nullopt;
        py::object pooled = py::getattr(route.sync_connection, "connection", py::none());
        route.adapter = py::getattr(pooled, "dbapi_connection", py::none());
        route.driver = py::getattr(pooled, "driver_connection", py::none());
        if (!py::isinstance(route.driver, connection_type) || !py::hasattr(route.adapter, "_handle_exception"))
            return std::nullopt;

        std::optional<core::PositionalSql> statement = core::positional_sql(sql);
        if (!statement) return std::nullopt;
        if (!statement->names.empty() && !py::isinstance<py::dict>(params)) return std::nullopt;
        py::tuple arguments(statement->names.size());
        py::dict values = statement->names.empty() ? py::dict() : py::dict(params);
        for (std::size_t i = 0; i < statement->names.size(); ++i) {
            py::str name(statement->names[i]);
            if (!values.contains(name)) return std::nullopt;  // text() refuses that in its own words
            arguments[i] = values[name];
        }
        route.statement = std::move(*statement);
        route.arguments = std::move(arguments);
        return route;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;  // something unexpected about the connection: text() it is
    }
}

Coro scalar_one_or_none_prepared(PreparedRoute route, double timeout, py::object state) {
    py::list call;
    call.append(py::str(route.statement.sql));
    for (py::handle argument : route.arguments) call.append(argument);
    py::object fetching = route.driver.attr("fetch")(*py::tuple(call));
    py::object rows;
    py::object driver_error;
    try {
        py::object fetched = co_await names::asyncio().attr("wait_for")(fetching, py::arg("timeout") = timeout);
        rows = fetched;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(names::asyncio().attr("TimeoutError"))) throw;
        driver_error = e.value();
    }
    if (driver_error) {
        py::object greenlet_spawn = py::module_::import("sqlalchemy.util.concurrency").attr("greenlet_spawn");
        py::object raised = co_await greenlet_spawn(sqlalchemy_translation(route), driver_error);
        throw std::logic_error("the driver error was not raised again");
    }
    state["answered"] = true;
    const std::size_t count = py::len(rows);
    if (count == 0) co_return py::none();
    if (count > 1) {
        PyErr_SetString(py::module_::import("sqlalchemy.exc").attr("MultipleResultsFound").ptr(),
                        "Multiple rows were found when one or none was required");
        throw py::error_already_set();
    }
    py::object value = rows[py::int_(0)][py::int_(0)];
    co_return value;
}

}  // namespace kavu::tile_gate
