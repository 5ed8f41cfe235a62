// The pieces of the API description that the route registrations hand to
// the framework: each route's parameters (description, example, bounds, and
// for a layer the names of the catalogue as it is when the description is
// generated), answer examples and answer headers. The tables are in
// core/openapi.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>

#include "core/openapi.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// The value of a JSON text (json.loads).
py::object json_value(std::string_view json);

// The "headers" object of an answer.
py::dict documented_headers(core::AnswerHeaders headers);

// The `openapi_extra=` of a route registration that documents `parameters`
// (all of the route's own, in signature order). The framework merges it
// into the operation it generates, each time it generates the description,
// through its items(): they are built then, so a layer parameter names the
// catalogue of that moment. A list there would be appended to the
// framework's own parameters; the tuple replaces them.
py::object operation_extra(std::span<const core::ParameterDoc> parameters);

}  // namespace kavu::tile_gate
