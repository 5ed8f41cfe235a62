#include "io/prepared_statement.hpp"

#include <exception>
#include <string>

#include "binding/names.hpp"
#include "bridge/bounded_wait.hpp"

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

// The adapter's DBAPI error for the asyncpg `error`, as its execute raises
// it; `error` itself where the adapter does not translate it. The adapter
// only raises here, it never awaits, so this runs on the event loop's own
// stack.
py::object dbapi_error(const py::object& adapter, const py::object& error) {
    try {
        adapter.attr("_handle_exception")(error);
    } catch (py::error_already_set& translated) {
        return translated.value();
    }
    throw std::logic_error("the DBAPI adapter let a driver error pass unraised");
}

}  // namespace

std::optional<PreparedRoute> prepared_route(const py::object& connection, const std::string& sql,
                                            const py::object& params) {
    if (connection.is_none()) return std::nullopt;
    return prepared_route_on(py::getattr(connection, "sync_connection", py::none()), sql, params);
}

std::optional<PreparedRoute> prepared_route_on(const py::object& sync_connection, const std::string& sql,
                                               const py::object& params) {
    try {
        py::object connection_type = asyncpg_connection_type();
        if (sync_connection.is_none() || connection_type.is_none()) return std::nullopt;
        PreparedRoute route;
        route.sync_connection = sync_connection;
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

Coro scalar_one_or_none_prepared(PreparedRoute route, double timeout) {
    py::list call;
    call.append(py::str(route.statement.sql));
    for (py::handle argument : route.arguments) call.append(argument);
    py::object fetching = route.driver.attr("fetch")(*py::tuple(call));
    py::object rows;
    std::exception_ptr driver_failure;
    py::object driver_error;
    try {
        py::object fetched = co_await bridge::bounded_wait(fetching, timeout);
        rows = fetched;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(names::asyncio().attr("TimeoutError"))) throw;
        driver_failure = std::current_exception();
        driver_error = e.value();
    }
    if (driver_failure) {
        py::object translated = dbapi_error(route.adapter, driver_error);
        if (translated.is(driver_error)) std::rethrow_exception(driver_failure);  // as from execute
        // The Connection wraps the DBAPI error as its execute does and
        // invalidates a lost connection, whose close awaits: that runs in
        // SQLAlchemy's greenlet. The greenlet is handed the bound method
        // itself, so that no C++ frame lies on its stack while it switches
        // back to the event loop (pybind11 keeps per-thread state for each
        // call it is inside of, which greenlets taking turns would tangle).
        py::object greenlet_spawn = py::module_::import("sqlalchemy.util.concurrency").attr("greenlet_spawn");
        py::object raised =
            co_await greenlet_spawn(route.sync_connection.attr("_handle_dbapi_exception"), translated,
                                    py::str(route.statement.sql), route.arguments, py::none(), py::none());
        throw std::logic_error("the DBAPI error was not raised again");
    }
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
