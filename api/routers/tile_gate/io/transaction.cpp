#include "io/transaction.hpp"

#include <algorithm>
#include <exception>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/async_with.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/function.hpp"
#include "core/database_faults.hpp"
#include "core/route_timeouts.hpp"
#include "io/engine_connection.hpp"
#include "io/prepared_statement.hpp"

namespace kavu::tile_gate {

using bridge::AsyncGen;
using bridge::Coro;

namespace {

// Sets `earlier` as the __context__ of the Python exception in `later`, as
// an exception raised while handling another gets it.
void chain_context(const std::exception_ptr& later, const std::exception_ptr& earlier) {
    try {
        std::rethrow_exception(later);
    } catch (py::error_already_set& newer) {
        try {
            std::rethrow_exception(earlier);
        } catch (py::error_already_set& older) {
            if (newer.value().ptr() != older.value().ptr()) {
                PyException_SetContext(newer.value().ptr(), older.value().inc_ref().ptr());
            }
        } catch (...) {
        }
    } catch (...) {
    }
}

// The generator under asynccontextmanager. Only an Exception rolls back: a
// cancellation (or GeneratorExit) goes straight to the close. The session
// is closed in every case, and an error of rollback or close replaces the
// one in flight, as in a `finally`. A session with nothing open has
// nothing to commit, and is closed without awaiting (idle_sync_session).
AsyncGen transaction_scope(py::object db) {
    std::exception_ptr failure;
    bool roll_back = false;
    try {
        py::object sent = co_yield db;
        if (idle_sync_session(db).is_none()) {
            py::object committed = co_await db.attr("commit")();
        }
    } catch (py::error_already_set& e) {
        failure = std::current_exception();
        roll_back = e.matches(PyExc_Exception);
    }
    if (roll_back) {
        std::exception_ptr rollback_failure;
        try {
            py::object rolled_back = co_await db.attr("rollback")();
        } catch (py::error_already_set&) {
            rollback_failure = std::current_exception();
        }
        if (rollback_failure) {
            chain_context(rollback_failure, failure);
            failure = rollback_failure;
        }
    }
    std::exception_ptr close_failure;
    try {
        py::object idle = idle_sync_session(db);
        if (!idle.is_none()) {
            idle.attr("close")();
        } else {
            py::object closed = co_await db.attr("close")();
        }
    } catch (py::error_already_set&) {
        close_failure = std::current_exception();
    }
    if (close_failure) {
        if (failure) chain_context(close_failure, failure);
        std::rethrow_exception(close_failure);
    }
    if (failure) std::rethrow_exception(failure);
}

double loop_time() { return names::asyncio().attr("get_running_loop")().attr("time")().cast<double>(); }

void terminate_connection(const py::dict& state) {
    if (!state.contains("driver") || state["driver"].is_none()) return;
    try {
        state["driver"].attr("terminate")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The module and qualified name of an exception's class.
struct ClassName {
    std::string module, name;
    core::ErrorClass view() const { return {module, name}; }
};

ClassName class_name(const py::handle& error) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    return {to_str(py::getattr(type, "__module__", py::str(""))),
            to_str(py::getattr(type, "__qualname__", py::str("")))};
}

// True when `error`, or an error it was raised from (SQLAlchemy's wrapper
// from the DBAPI adapter's error, that from asyncpg's), is the driver's
// refusal to use the connection.
bool driver_refused_connection(const py::handle& error) {
    py::object link = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 4 && !link.is_none(); ++depth) {
        if (core::is_driver_connection_refusal(class_name(link).view())) return true;
        link = py::getattr(link, "__cause__", py::none());
    }
    return false;
}

// True for the pool's word that every connection it tried at checkout failed.
bool pool_gave_up(const py::handle& error) {
    const ClassName error_class = class_name(error);
    return error_class.module == core::POOL_CHECKOUT_GAVE_UP.module &&
           error_class.name == core::POOL_CHECKOUT_GAVE_UP.name && to_str(error) == core::POOL_CHECKOUT_GAVE_UP_TEXT;
}

// Takes the session's connection and keeps its driver connection (asyncpg's)
// in `state`, so that a hung interaction can be cut off at the socket; hands
// back the connection (None for a session of another kind, used as it is).
Coro remember_connection(py::object db, py::object state) {
    if (!py::hasattr(db, "connection")) co_return py::none();
    py::object connection = co_await db.attr("connection")();
    py::object pooled = py::getattr(py::getattr(connection, "sync_connection", py::none()), "connection", py::none());
    state["driver"] = py::getattr(pooled, "driver_connection", py::none());
    co_return connection;
}

// The statement under what is left of the time-out at `deadline` (event loop
// time). A single value is read through the driver's prepared statement
// where the session allows it; a row, which the callers read as SQLAlchemy's
// Row, is always read through text().
Coro statement_value(py::object db, py::object connection, py::object sql, py::object params, double deadline,
                     Take take) {
    if (take == Take::ScalarOrNone) {
        if (std::optional<PreparedRoute> route = prepared_route(connection, sql.cast<std::string>(), params)) {
            py::object value = co_await scalar_one_or_none_prepared(std::move(*route), deadline - loop_time());
            co_return value;
        }
    }
    py::object statement = names::text()(sql);
    py::object execution = params.is_none() ? db.attr("execute")(statement) : db.attr("execute")(statement, params);
    py::object result =
        co_await names::asyncio().attr("wait_for")(execution, py::arg("timeout") = deadline - loop_time());
    py::object value = take == Take::ScalarOrNone ? result.attr("scalar_one_or_none")() : result.attr("first")();
    co_return value;
}

// The prepared statement on a connection the engine lent, which goes back to
// the pool on every way out: closed, or invalidated when the driver refused
// it (see run_statement). A release that fails after the statement failed
// leaves the statement's error to report.
Coro statement_on_engine_connection(PreparedRoute route, py::object connection, double deadline, py::dict state) {
    state["driver"] = route.driver;
    py::object value;
    std::exception_ptr failure;
    bool lost = false;
    try {
        py::object read = co_await scalar_one_or_none_prepared(std::move(route), deadline - loop_time());
        value = read;
    } catch (py::error_already_set& e) {
        failure = std::current_exception();
        lost = e.matches(PyExc_Exception) && driver_refused_connection(e.value());
    }
    if (lost) terminate_connection(state);
    try {
        py::object released = co_await release_engine_connection(connection, lost);
    } catch (py::error_already_set& e) {
        if (!failure || !e.matches(PyExc_Exception)) throw;
    }
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

// The statement on the session's connection, or on one its engine lends
// (io/engine_connection.hpp). When the driver refuses that connection
// (closed, or its protocol out of step after the server ended the session),
// SQLAlchemy cannot tell it is gone: the connection is terminated and
// invalidated here, before the scope's rollback and close hand it back, so
// that the pool never gives it to another request.
Coro run_statement(py::object db, py::object sql, py::object params, double deadline, Take take, py::object state) {
    if (take == Take::ScalarOrNone) {
        py::object engine = lending_engine(db);
        if (!engine.is_none()) {
            py::object lent = co_await engine_connection(engine);
            if (std::optional<PreparedRoute> route = prepared_route_on(lent, sql.cast<std::string>(), params)) {
                py::object value = co_await statement_on_engine_connection(std::move(*route), lent, deadline, state);
                co_return value;
            }
            py::object released = co_await release_engine_connection(lent, false);  // text() runs it, below
        }
    }
    py::object connection = co_await remember_connection(db, state);
    std::exception_ptr refused;
    try {
        py::object value = co_await statement_value(db, connection, sql, params, deadline, take);
        co_return value;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || !driver_refused_connection(e.value())) throw;
        refused = std::current_exception();
    }
    terminate_connection(state);
    if (!connection.is_none()) {
        try {
            py::object invalidated = co_await connection.attr("invalidate")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the refusal is the error to report
        }
    }
    std::rethrow_exception(refused);
}

// One attempt, run as its own task. A second attempt straight on the session
// first ends the transaction that the lost connection left behind.
Coro attempt(py::object db, py::object sql, py::object params, double deadline, Take take, Scope scope, bool again,
             py::object state) {
    if (scope == Scope::Session) {
        if (again) {
            py::object rolled_back = co_await db.attr("rollback")();
        }
        py::object value = co_await run_statement(db, sql, params, deadline, take, state);
        co_return value;
    }
    py::object transaction = names::db_transaction()(db);
    py::object body = run_statement(db, sql, params, deadline, take, state).release();
    py::object value = co_await bridge::async_with(transaction, body);
    co_return value;
}

// True when `task` finished within `seconds`. A cancellation of the caller
// comes out as error_already_set; the task itself is left alone.
Coro finished_within(py::object task, double seconds) {
    py::set pending;
    pending.add(task);
    py::object waited = co_await names::asyncio().attr("wait")(pending, py::arg("timeout") = std::max(seconds, 0.0));
    co_return task.attr("done")();
}

// An abandoned attempt may still end with an error: take it whenever it
// comes, so that asyncio does not report it as never retrieved. The done
// callback is a plain C function (the event loop calls it), like every
// callable this module hands out: no pybind11 function, whose calls keep
// per-thread state that a greenlet switch inside one would tangle.
PyObject* retrieve_exception(PyObject*, PyObject* task) {
    PyObject* cancelled = PyObject_CallMethod(task, "cancelled", nullptr);
    if (cancelled == nullptr) return nullptr;
    const int is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled == 1) Py_RETURN_NONE;
    return PyObject_CallMethod(task, "exception", nullptr);
}

PyMethodDef retrieve_exception_def = {"retrieve_exception", retrieve_exception, METH_O, nullptr};

void forget(const py::object& task) {
    py::object callback = py::reinterpret_steal<py::object>(PyCFunction_New(&retrieve_exception_def, nullptr));
    if (!callback) throw py::error_already_set();
    task.attr("add_done_callback")(callback);
}

// Waits for the attempt at most `bound` seconds and hands back its result or
// error. Past the bound its connection is terminated and the attempt
// cancelled, and the caller gets asyncio.TimeoutError. When the caller is
// cancelled, so is the attempt (its connection terminated if it does not
// end within the grace), and the cancellation propagates.
Coro supervise(py::object task, double bound, py::dict state) {
    std::exception_ptr cancelled;
    bool finished = false;
    try {
        py::object done = co_await finished_within(task, bound);
        finished = done.cast<bool>();
    } catch (py::error_already_set&) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        task.attr("cancel")();
        py::object done = co_await finished_within(task, core::DB_CANCEL_WAIT);
        if (!done.cast<bool>()) {
            terminate_connection(state);
            py::object ended = co_await finished_within(task, core::DB_ABANDON_GRACE);
        }
        forget(task);
        std::rethrow_exception(cancelled);
    }
    if (!finished) {
        terminate_connection(state);
        task.attr("cancel")();
        py::object ended = co_await finished_within(task, core::DB_ABANDON_GRACE);
        forget(task);
        PyErr_SetNone(names::asyncio().attr("TimeoutError").ptr());
        throw py::error_already_set();
    }
    co_return task.attr("result")();
}

}  // namespace

std::optional<std::string> sqlstate_of(const py::handle& error) {
    for (py::object candidate : {py::reinterpret_borrow<py::object>(error), py::getattr(error, "orig", py::none())}) {
        py::object state = py::getattr(candidate, "sqlstate", py::none());
        if (py::isinstance<py::str>(state)) return state.cast<std::string>();
    }
    return std::nullopt;
}

bool is_connection_loss(const py::handle& error) {
    if (PyObject_IsTrue(py::getattr(error, "connection_invalidated", py::none()).ptr()) == 1) return true;
    std::optional<std::string> state = sqlstate_of(error);
    if (state) return core::is_connection_loss_sqlstate(*state);
    return driver_refused_connection(error) || pool_gave_up(error);
}

bridge::Coro query_in_transaction(py::object db, std::string sql, py::object params, double timeout, Take take,
                                  Scope scope) {
    const double statement_deadline = loop_time() + timeout;
    const double interaction_deadline = statement_deadline + core::route_timeouts().db_cleanup_margin;
    py::str text(sql);
    for (int attempt_no = 1;; ++attempt_no) {
        py::dict state;
        py::object work = attempt(db, text, params, statement_deadline, take, scope, attempt_no > 1, state).release();
        py::object task = names::asyncio().attr("ensure_future")(work);
        try {
            py::object value = co_await supervise(task, interaction_deadline - loop_time(), state);
            co_return value;
        } catch (py::error_already_set& e) {
            const bool read_again = attempt_no < core::DB_READ_ATTEMPTS && e.matches(PyExc_Exception) &&
                                    is_connection_loss(e.value()) && loop_time() < statement_deadline;
            if (!read_again) throw;
        }
    }
}

void define_db_transaction(py::module_& m) {
    py::object generator = bridge::make_function(
        bridge::FunctionInfo{m, "db_transaction", "", "Context manager for database transactions with proper cleanup."},
        &transaction_scope, {bridge::param("db", m.attr("AsyncSession"))});
    m.attr("db_transaction") = m.attr("asynccontextmanager")(generator);
}

}  // namespace kavu::tile_gate
