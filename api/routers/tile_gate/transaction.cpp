#include "transaction.hpp"

#include <exception>

#include "bridge/async_with.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/function.hpp"
#include "module_globals.hpp"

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
// one in flight, as in a `finally`.
AsyncGen transaction_scope(py::object db) {
    std::exception_ptr failure;
    bool roll_back = false;
    try {
        py::object sent = co_yield db;
        py::object committed = co_await db.attr("commit")();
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
        py::object closed = co_await db.attr("close")();
    } catch (py::error_already_set&) {
        close_failure = std::current_exception();
    }
    if (close_failure) {
        if (failure) chain_context(close_failure, failure);
        std::rethrow_exception(close_failure);
    }
    if (failure) std::rethrow_exception(failure);
}

Coro run_statement(py::object db, py::object sql, py::object params, double timeout, Take take) {
    py::object statement = global("text")(sql);
    py::object execution = params.is_none() ? db.attr("execute")(statement) : db.attr("execute")(statement, params);
    py::object result = co_await global("asyncio").attr("wait_for")(execution, py::arg("timeout") = timeout);
    py::object value = take == Take::ScalarOrNone ? result.attr("scalar_one_or_none")() : result.attr("first")();
    co_return value;
}

}  // namespace

bridge::Coro query_in_transaction(py::object db, std::string sql, py::object params, double timeout, Take take) {
    py::object scope = global("db_transaction")(db);
    py::object body = run_statement(db, py::str(sql), params, timeout, take).release();
    py::object value = co_await bridge::async_with(scope, body);
    co_return value;
}

void define_db_transaction(py::module_& m) {
    py::object generator =
        bridge::make_function(bridge::FunctionInfo{m, "db_transaction", "", "Context manager for database transactions with proper cleanup."},
                              &transaction_scope, {bridge::param("db", m.attr("AsyncSession"))});
    m.attr("db_transaction") = m.attr("asynccontextmanager")(generator);
}

}  // namespace kavu::tile_gate
