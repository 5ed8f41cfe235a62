// The metrics and the trace span of one Redis step: its round-trip time by
// operation, its failure by operation and kind (time-out, connection, other),
// and the span "kavu.redis.{operation}" (bridge/tracing.hpp).
//
//   RedisTiming timing(metrics::Op::Get);
//   ... co_await the step ...
//   timing.answered();          // or timing.failed(e.value())
//
// Costs one clock read when metrics and tracing are off.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "bridge/tracing.hpp"
#include "metrics/metric_table.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

class RedisTiming {
public:
    explicit RedisTiming(metrics::Op op);
    // The step got its answer (an error reply too: Redis answered).
    void answered() const;
    // The step raised `error`; error replies count as kind "other".
    void failed(const py::handle& error);

private:
    metrics::Op op_;
    std::chrono::steady_clock::time_point started_;
    bridge::Span span_;
};

// Counts `keys` dropped by one invalidation of `cause`.
void count_invalidation(metrics::InvalidationCause cause, long long keys);

}  // namespace kavu::tile_gate
