// The metrics of one Redis step: its round-trip time by operation, and its
// failure by operation and kind (time-out, connection, other).
//
//   RedisTiming timing(metrics::Op::Get);
//   ... co_await the step ...
//   timing.answered();          // or timing.failed(e.value())
//
// Costs one clock read when metrics are off.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "metrics/metric_table.hpp"

namespace kavu::tile_gate {

namespace py = pybind11;

class RedisTiming {
public:
    explicit RedisTiming(metrics::Op op) : op_(op), started_(std::chrono::steady_clock::now()) {}
    // The step got its answer (an error reply too: Redis answered).
    void answered() const;
    // The step raised `error`; error replies count as kind "other".
    void failed(const py::handle& error) const;

private:
    metrics::Op op_;
    std::chrono::steady_clock::time_point started_;
};

// Counts `keys` dropped by one invalidation of `cause`.
void count_invalidation(metrics::InvalidationCause cause, long long keys);

}  // namespace kavu::tile_gate
