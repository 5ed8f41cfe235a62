#include "io/engine_connection.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// What the checks and the greenlet need of SQLAlchemy, looked up once and
// kept for the process (no static destructor touches Python after
// finalisation).
struct Sqlalchemy {
    PyObject* session_get_bind;  // Session.get_bind, SQLAlchemy's own choice of bind
    PyObject* engine_type;       // sqlalchemy.engine.Engine
    PyObject* greenlet_spawn;
};

const Sqlalchemy& sqlalchemy_names() {
    static const Sqlalchemy names = [] {
        auto kept = [](const char* module, const char* name) {
            return py::object(py::module_::import(module).attr(name)).release().ptr();
        };
        return Sqlalchemy{
            py::object(py::module_::import("sqlalchemy.orm").attr("Session").attr("get_bind")).release().ptr(),
            kept("sqlalchemy.engine", "Engine"), kept("sqlalchemy.util.concurrency", "greenlet_spawn")};
    }();
    return names;
}

// The session's events that would see the difference: a statement executed
// through it, and the begin of its transaction on a connection.
constexpr const char* SESSION_EVENTS[] = {"do_orm_execute", "after_begin"};

bool has_session_listeners(const py::handle& session) {
    py::object dispatch = py::getattr(session, "dispatch", py::none());
    if (dispatch.is_none()) return true;
    for (const char* event : SESSION_EVENTS) {
        if (PyObject_IsTrue(py::getattr(dispatch, event, py::bool_(true)).ptr()) != 0) return true;
    }
    return false;
}

// greenlet_spawn(method): the method runs in SQLAlchemy's greenlet, which is
// handed the bound method itself, so that no C++ frame lies on its stack
// while it switches back to the event loop.
py::object in_greenlet(const py::object& method) {
    return py::reinterpret_borrow<py::object>(sqlalchemy_names().greenlet_spawn)(method);
}

}  // namespace

py::object lending_engine(const py::object& db) {
    try {
        py::object session = py::getattr(db, "sync_session", py::none());
        if (session.is_none()) return py::none();
        const Sqlalchemy& sqlalchemy = sqlalchemy_names();
        py::object get_bind = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(session.ptr())), "get_bind", py::none());
        if (get_bind.ptr() != sqlalchemy.session_get_bind) return py::none();
        if (PyObject_IsTrue(session.attr("in_transaction")().ptr()) != 0) return py::none();
        if (has_session_listeners(session)) return py::none();
        py::object engine = py::getattr(session, "bind", py::none());
        if (PyObject_IsInstance(engine.ptr(), sqlalchemy.engine_type) != 1) return py::none();
        py::object driver = py::getattr(py::getattr(engine, "dialect", py::none()), "driver", py::none());
        if (!py::isinstance<py::str>(driver) || driver.cast<std::string>() != "asyncpg") return py::none();
        return engine;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();  // something unexpected about the session: its own connection it is
    }
}

Coro engine_connection(py::object engine) {
    py::object connection = co_await in_greenlet(engine.attr("connect"));
    co_return connection;
}

Coro release_engine_connection(py::object connection, bool lost) {
    py::object released = co_await in_greenlet(connection.attr(lost ? "invalidate" : "close"));
    co_return py::none();
}

}  // namespace kavu::tile_gate
