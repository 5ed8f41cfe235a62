/*
 * Turns outcomes of the C++ code into what the Python framework expects: refusals and failed
 * queries leave as a thrown HTTPException, answers as Response objects. The raise_http overloads
 * all end in raise_error, and raise_query_failure sorts a captured exception, logs it and takes
 * the same way out.
 */
#include "http.hpp"

#include "core/cache_keys.hpp"
#include "core/tile_request.hpp"
#include "module_globals.hpp"
#include "names.hpp"

namespace kavu::tile_gate {

namespace {

// The error_already_set constructor takes over Python's current error, so that must be set first.
[[noreturn]] void raise_error(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise_http(int status, const std::string& detail) {
    raise_error(names::HTTPException()(py::arg("status_code") = status, py::arg("detail") = detail));
}

void raise_http(int status, const std::string& detail, const py::dict& headers) {
    raise_error(names::HTTPException()(py::arg("status_code") = status, py::arg("detail") = detail,
                                        py::arg("headers") = headers));
}

void raise_http(const tiles::HttpError& refusal) { raise_http(refusal.status, refusal.detail); }

void raise_query_failure(const std::exception_ptr& failure, const tiles::QueryFailureAnswers& answers) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        using Kind = tiles::QueryFailureKind;
        Kind kind;
        // The order matters: Exception is the base of the two classes before it and must come
        // last. Without a database answer, an SQLAlchemyError counts as Other. CancelledError
        // derives from BaseException, matches nothing here and is rethrown unchanged.
        if (e.matches(names::asyncio().attr("TimeoutError")))
            kind = Kind::Timeout;
        else if (answers.database && e.matches(names::SQLAlchemyError()))
            kind = Kind::Database;
        else if (e.matches(PyExc_Exception))
            kind = Kind::Other;
        else
            throw;
        const tiles::FailureAnswer& answer = answers.answer(kind);
        // Logged first, since raise_http does not return.
        log_error(tiles::failure_log_line(answer, answer.with_error ? to_str(e.value()) : std::string()));
        raise_http(answer.error);
    }
}

py::object no_content() { return names::Response()(py::arg("status_code") = 204); }

py::object tile_response(const py::object& content, const py::dict& headers) {
    return names::Response()(py::arg("content") = content,
                              py::arg("media_type") = std::string(tiles::MVT_MEDIA_TYPE),
                              py::arg("headers") = headers);
}

std::string client_address(const py::object& request) {
    // Requests without a known address all share this one value.
    if (request.is_none()) return std::string(tiles::UNKNOWN_CLIENT);
    py::object client = request.attr("client");
    if (!PyObject_IsTrue(client.ptr())) return std::string(tiles::UNKNOWN_CLIENT);
    return to_str(client.attr("host"));
}

}  // namespace kavu::tile_gate
