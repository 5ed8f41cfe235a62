#include "http.hpp"

#include "core/cache_keys.hpp"
#include "core/tile_request.hpp"
#include "module_globals.hpp"

namespace kavu::tile_gate {

namespace {

[[noreturn]] void raise_error(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise_http(int status, const std::string& detail) {
    raise_error(global("HTTPException")(py::arg("status_code") = status, py::arg("detail") = detail));
}

void raise_http(int status, const std::string& detail, const py::dict& headers) {
    raise_error(global("HTTPException")(py::arg("status_code") = status, py::arg("detail") = detail,
                                        py::arg("headers") = headers));
}

py::object no_content() { return global("Response")(py::arg("status_code") = 204); }

py::object tile_response(const py::object& content, const py::dict& headers) {
    return global("Response")(py::arg("content") = content,
                              py::arg("media_type") = std::string(tiles::MVT_MEDIA_TYPE),
                              py::arg("headers") = headers);
}

std::string client_address(const py::object& request) {
    if (request.is_none()) return std::string(tiles::UNKNOWN_CLIENT);
    py::object client = request.attr("client");
    if (!PyObject_IsTrue(client.ptr())) return std::string(tiles::UNKNOWN_CLIENT);
    return to_str(client.attr("host"));
}

}  // namespace kavu::tile_gate
