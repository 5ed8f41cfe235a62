#include "io/engine_connection.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// What the checks and the greenlet need of SQLAlchemy, looked up once and
// kept for the process (no static destructor touches Python after
// finalisation).
struct Sqlalchemy {
    PyObject* session_get_bind;  // Session.get_bind, SQLAlchemy's own choice of bind
    PyObject* session_commit;    // Session.commit and Session.close
    PyObject* session_close;
    PyObject* async_commit;  // AsyncSession.commit and AsyncSession.close
    PyObject* async_close;
    PyObject* engine_type;  // sqlalchemy.engine.Engine
    PyObject* greenlet_spawn;
};

const Sqlalchemy& sqlalchemy_names() {
    static const Sqlalchemy names = [] {
        auto kept = [](const char* module, const char* name) {
            return py::object(py::module_::import(module).attr(name)).release().ptr();
        };
        py::object session = py::module_::import("sqlalchemy.orm").attr("Session");
        py::object async_session = py::module_::import("sqlalchemy.ext.asyncio").attr("AsyncSession");
        auto method = [](const py::object& owner, const char* name) {
            return py::object(owner.attr(name)).release().ptr();
        };
        return Sqlalchemy{method(session, "get_bind"),
                          method(session, "commit"),
                          method(session, "close"),
                          method(async_session, "commit"),
                          method(async_session, "close"),
                          kept("sqlalchemy.engine", "Engine"),
                          kept("sqlalchemy.util.concurrency", "greenlet_spawn")};
    }();
    return names;
}

// The session's events that would see the difference: a statement executed
// through it, and the begin of its transaction on a connection.
constexpr const char* SESSION_EVENTS[] = {"do_orm_execute", "after_begin"};

// And those that a commit and close of a session with nothing begun fire.
constexpr const char* SESSION_END_EVENTS[] = {"before_commit", "after_commit", "after_transaction_create",
                                              "after_transaction_end", "after_soft_rollback"};

template <typename Events>
bool has_session_listeners(const py::handle& session, const Events& events) {
    py::object dispatch = py::getattr(session, "dispatch", py::none());
    if (dispatch.is_none()) return true;
    for (const char* event : events) {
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
        if (has_session_listeners(session, SESSION_EVENTS)) return py::none();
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

py::object idle_sync_session(const py::object& db) {
    try {
        const Sqlalchemy& sqlalchemy = sqlalchemy_names();
        // As the object itself would call it: a method set on the instance counts too.
        auto own_method = [](const py::handle& object, const char* name, PyObject* expected) {
            py::object bound = py::getattr(object, name, py::none());
            return py::getattr(bound, "__func__", py::none()).ptr() == expected;
        };
        if (!own_method(db, "commit", sqlalchemy.async_commit) || !own_method(db, "close", sqlalchemy.async_close))
            return py::none();
        py::object session = py::getattr(db, "sync_session", py::none());
        if (session.is_none() || !own_method(session, "commit", sqlalchemy.session_commit) ||
            !own_method(session, "close", sqlalchemy.session_close))
            return py::none();
        if (PyObject_IsTrue(session.attr("in_transaction")().ptr()) != 0) return py::none();
        // Nothing to flush: no object known (so none dirty or deleted) and none added.
        if (py::len(session.attr("identity_map")) != 0 || py::len(session.attr("new")) != 0) return py::none();
        if (has_session_listeners(session, SESSION_EVENTS) || has_session_listeners(session, SESSION_END_EVENTS))
            return py::none();
        return session;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();  // something unexpected about the session: awaited as it is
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
