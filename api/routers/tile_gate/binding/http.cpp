/*
 * Turns failures into the framework's HTTP exceptions and builds the answer part of the API
 * description. The raise_http overloads all end in raise_error, which sets the Python error and
 * throws it as a C++ exception. raise_query_failure goes through them too, after it has
 * classified, counted and logged the failure. openapi_responses is independent of that path and
 * turns a table of documented answers into nested dicts. The remaining functions read single
 * values from requests and scopes.
 */
#include "binding/http.hpp"

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "binding/openapi_docs.hpp"
#include "core/cache_keys.hpp"
#include "core/tile_request.hpp"
#include "metrics/recorder.hpp"

namespace kavu::tile_gate {

namespace {

// Passing the instance together with its own type makes Python raise this very object, with the
// status, detail and headers it was built with. error_already_set then takes over the pending
// error.
[[noreturn]] void raise_error(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The SQLSTATE of a driver error as SQLAlchemy wraps it (asyncpg's
// `sqlstate`, psycopg's `pgcode`), empty when it has none.
std::string sqlstate_of(const py::handle& error) {
    // The wrapped error is tried first, then its cause, as the driver's exception may itself have
    // been wrapped. A missing attribute reads as None, which fails the str check and moves the
    // search on.
    py::object original = py::getattr(error, "orig", py::none());
    for (py::object candidate : {original, py::getattr(original, "__cause__", py::none())}) {
        for (const char* name : {"sqlstate", "pgcode"}) {
            py::object code = py::getattr(candidate, name, py::none());
            if (PyUnicode_Check(code.ptr())) return to_str(code);
        }
    }
    return {};
}

void count_query_failure(core::QueryFailureKind kind, const py::handle& error) {
    // Leaving early also spares the attribute lookups of sqlstate_of when nothing is recorded.
    if (!metrics::recording()) return;
    if (kind == core::QueryFailureKind::Timeout)
        metrics::add(metrics::StatementTimeouts, {});
    else
        metrics::add(metrics::DatabaseErrors, {metrics::sqlstate_class_index(sqlstate_of(error))});
}

}  // namespace

void raise_http(int status, const std::string& detail) {
    raise_error(names::HTTPException()(py::arg("status_code") = status, py::arg("detail") = detail));
}

void raise_http(int status, const std::string& detail, const py::dict& headers) {
    raise_error(names::HTTPException()(py::arg("status_code") = status, py::arg("detail") = detail,
                                       py::arg("headers") = headers));
}

void raise_http(const core::HttpError& refusal) { raise_http(refusal.status, refusal.detail); }

void raise_query_failure(const std::exception_ptr& failure, const core::QueryFailureAnswers& answers) {
    // An exception_ptr can only be inspected by rethrowing it. Only Python errors are caught here,
    // so any other C++ exception leaves the function as it came.
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        using Kind = core::QueryFailureKind;
        Kind kind;
        // The order matters: timeouts and SQLAlchemy errors are Exceptions too, so the general
        // test must come last. When `answers.database` is false, a SQLAlchemyError falls through
        // to Other. The bare throw leaves before anything is counted or logged.
        if (e.matches(names::asyncio().attr("TimeoutError")))
            kind = Kind::Timeout;
        else if (answers.database && e.matches(names::SQLAlchemyError()))
            kind = Kind::Database;
        else if (e.matches(PyExc_Exception))
            kind = Kind::Other;
        else
            throw;
        count_query_failure(kind, e.value());
        const core::FailureAnswer& answer = answers.answer(kind);
        // Logging has to come before raise_http, which does not return. The exception is turned
        // into text only when the answer asks for it.
        log_error(core::failure_log_line(answer, answer.with_error ? to_str(e.value()) : std::string()));
        raise_http(answer.error);
    }
}

namespace {

py::dict schema_of(core::AnswerBody body) {
    py::dict schema;
    switch (body) {
        case core::AnswerBody::Tile:
            schema["type"] = "string";
            schema["format"] = "binary";
            break;
        case core::AnswerBody::Error: {
            py::dict detail;
            detail["type"] = "string";
            py::dict properties;
            properties["detail"] = detail;
            py::list required;
            required.append("detail");
            schema["type"] = "object";
            schema["properties"] = properties;
            schema["required"] = required;
            break;
        }
        // Json is described as an object without named properties. openapi_responses asks for no
        // schema when the body is None, so that case only completes the switch.
        case core::AnswerBody::Json:
        case core::AnswerBody::None:
            schema["type"] = "object";
            break;
    }
    return schema;
}

}  // namespace

py::dict openapi_responses(std::span<const core::DocumentedAnswer> answers) {
    py::dict responses;
    for (const core::DocumentedAnswer& a : answers) {
        py::dict answer;
        answer["description"] = std::string(a.description);
        if (a.body != core::AnswerBody::None) {
            py::dict media;
            media["schema"] = schema_of(a.body);
            // The example is stored as JSON text and parsed here, so the description shows a
            // structured value and not a quoted string.
            if (!a.example.empty()) media["example"] = json_value(a.example);
            py::dict content;
            const bool tile = a.body == core::AnswerBody::Tile;
            content[py::str(tile ? std::string(core::MVT_MEDIA_TYPE) : std::string("application/json"))] = media;
            answer["content"] = content;
        }
        if (a.headers != core::AnswerHeaders::None) answer["headers"] = documented_headers(a.headers);
        // The key is the int status, so a second answer with the same status would replace the
        // first.
        responses[py::int_(a.status)] = answer;
    }
    return responses;
}

py::object scope_item(const py::handle& scope, const char* key) {
    if (!PyDict_Check(scope.ptr())) return scope.attr("get")(key);
    // PyDict_GetItemString returns a borrowed reference, or null without an error for a missing
    // key. reinterpret_borrow adds the reference that the returned object will release.
    PyObject* value = PyDict_GetItemString(scope.ptr(), key);
    return value == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
}

std::string_view bytes_view(const py::handle& bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Passing a size pointer allows zero bytes inside the data; without one the call would refuse
    // them. An object that is not bytes raises TypeError.
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::string client_address(const py::object& request) {
    if (request.is_none()) return std::string(core::UNKNOWN_CLIENT);
    py::object client = request.attr("client");
    if (!PyObject_IsTrue(client.ptr())) return std::string(core::UNKNOWN_CLIENT);
    return to_str(client.attr("host"));
}

}  // namespace kavu::tile_gate
