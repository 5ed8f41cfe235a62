// The HTTP side shared by the endpoints: error answers, tile responses and
// the client address.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace kavu::tile_gate {

namespace py = pybind11;

// Raises HTTPException(status_code=status, detail=detail): the framework
// answers with that status and {"detail": detail}.
[[noreturn]] void raise_http(int status, const std::string& detail);
// The same with headers=headers: the answer carries them too.
[[noreturn]] void raise_http(int status, const std::string& detail, const py::dict& headers);

// Response(status_code=204): nothing to draw.
py::object no_content();

// A tile answer with the MVT media type and the given headers (may be empty).
py::object tile_response(const py::object& content, const py::dict& headers);

// request.client.host when request.client is truthy, else "unknown".
std::string client_address(const py::object& request);

}  // namespace kavu::tile_gate
