// A request's time budget for Redis, on the worker's breaker
// (core/redis_breaker.hpp): every Redis step of an endpoint asks admits()
// first and reports how it went, so that a stalled Redis costs a request at
// most one bound and costs the requests after it nothing until a probe gets
// an answer. The state changes are logged once each (warning: Redis does not
// answer; info: it answers again).
//
// A RedisBudget is a handle: copies (one per coroutine the request's steps
// run in) share the request's state.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "core/redis_breaker.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

class RedisBudget {
public:
    // A fresh request's budget on the worker's breaker.
    RedisBudget();

    // May the request's next step go to Redis?
    bool admits();
    // The step got Redis's answer in time.
    void answered();
    // The step raised `error`: an error reply of the server (redis-py's
    // ResponseError) is an answer; a time-out, a broken or refused
    // connection or anything else is none.
    void failed(const py::handle& error);
    // The request skips Redis from here on.
    void spend();
    bool spent() const;

private:
    std::shared_ptr<core::RequestRedisBudget> state_;
};

// Publishes reset_redis_breaker on the module.
void define_redis_breaker(py::module_& m);

}  // namespace kavu::tile_gate
