// The HTTP side shared by the endpoints: error answers, the API
// description's answers and the client address (the cacheable answers
// themselves: cacheable_answer.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "core/openapi.hpp"
#include "core/query_failure.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

// Raises HTTPException(status_code=status, detail=detail): the framework
// answers with that status and {"detail": detail}.
[[noreturn]] void raise_http(int status, const std::string& detail);
// The same with headers=headers: the answer carries them too.
[[noreturn]] void raise_http(int status, const std::string& detail, const py::dict& headers);

// Raises the refusal as HTTPException.
[[noreturn]] void raise_http(const core::HttpError& refusal);

// Answers the failure of a database step as `answers` say: asyncio.TimeoutError,
// then SQLAlchemyError (where the answers name it), then any other Exception,
// each logged at error level and raised as its HTTPException. Anything else
// (a cancellation, or no Python exception at all) passes unchanged.
[[noreturn]] void raise_query_failure(const std::exception_ptr& failure, const core::QueryFailureAnswers& answers);

// The `responses=` argument of a route registration: each answer's status,
// description and body schema under its media type.
py::dict openapi_responses(std::span<const core::DocumentedAnswer> answers);

// request.client.host when request.client is truthy, else "unknown".
std::string client_address(const py::object& request);

// scope.get(key): an ASGI scope's item, or None (a dict lookup, no call).
py::object scope_item(const py::handle& scope, const char* key);

// The bytes of a Python bytes object, borrowed for as long as it lives.
std::string_view bytes_view(const py::handle& bytes);

}  // namespace kavu::tile_gate
