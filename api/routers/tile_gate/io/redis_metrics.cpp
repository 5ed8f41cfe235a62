/*
 * Turns one Redis step into metrics and a trace span. A RedisTiming is made right before the step;
 * answered() then records the time since that moment, or failed() marks the span and counts the
 * failure by kind. Both leave the metrics alone when recording is off, and count_invalidation adds
 * to its own counters separately.
 */
#include "io/redis_metrics.hpp"

#include <string>

#include "metrics/recorder.hpp"

namespace kavu::tile_gate {

namespace {

// The exception classes of each kind, looked up once.
struct FailureClasses {
    py::object timeouts, connections;
};

const FailureClasses& failure_classes() {
    static const FailureClasses* classes = [] {
        py::module_ builtins = py::module_::import("builtins");
        py::module_ redis_errors = py::module_::import("redis.exceptions");
        auto* found =
            new FailureClasses{py::make_tuple(py::module_::import("asyncio").attr("TimeoutError"),
                                              builtins.attr("TimeoutError"), redis_errors.attr("TimeoutError")),
                               py::make_tuple(builtins.attr("OSError"), redis_errors.attr("ConnectionError"))};
        return found;  // kept for the process
    }();
    return *classes;
}

metrics::Failure failure_kind(const py::handle& error) {
    const FailureClasses& classes = failure_classes();
    // Time-outs come first because the builtin TimeoutError is an OSError and would otherwise
    // count as a connection failure.
    if (PyObject_IsInstance(error.ptr(), classes.timeouts.ptr()) == 1) return metrics::Failure::Timeout;
    if (PyObject_IsInstance(error.ptr(), classes.connections.ptr()) == 1) return metrics::Failure::Connection;
    // PyObject_IsInstance returns -1 with an error set when the check itself fails; it must not
    // leak into the caller.
    PyErr_Clear();
    return metrics::Failure::Other;
}

std::string span_name(metrics::Op op) {
    return "kavu.redis." + std::string(metrics::dimension(metrics::RedisOp).values[static_cast<int>(op)]);
}

}  // namespace

RedisTiming::RedisTiming(metrics::Op op)
    : op_(op), started_(std::chrono::steady_clock::now()), span_(bridge::tracing_on() ? span_name(op) : "") {}

void RedisTiming::answered() const {
    if (!metrics::recording()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    metrics::observe(metrics::RedisDuration, {static_cast<int>(op_)}, seconds);
}

void RedisTiming::failed(const py::handle& error) {
    // Before the check below, so a trace shows the failure even with metrics off.
    span_.fail(error);
    if (!metrics::recording()) return;
    metrics::add(metrics::RedisFailures, {static_cast<int>(op_), static_cast<int>(failure_kind(error))});
}

void count_invalidation(metrics::InvalidationCause cause, long long keys) {
    metrics::add(metrics::Invalidations, {static_cast<int>(cause)});
    // Zero keys still count as one invalidation; the test also keeps a negative count out of the
    // unsigned cast.
    if (keys > 0) metrics::add(metrics::InvalidatedKeys, {static_cast<int>(cause)}, static_cast<std::uint64_t>(keys));
}

}  // namespace kavu::tile_gate
