// The metrics and the trace span of drawing: each plan or sheet counted,
// timed, counted again when it fails, and drawn inside the span "kavu.plan"
// (bridge/tracing.hpp), by a wrapper around the function the module publishes.
//
//   publish(m, "generate_plot", nullptr, &Timed<metrics::Plan::Plan, &generate_plot>::call, ...);
//
// The figures go to the process's metrics file, which this module opens at
// import as kavu.tile_gate does (KAVU_METRICS_DIR or PROMETHEUS_MULTIPROC_DIR).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

#include "bridge/tracing.hpp"
#include "metrics/recorder.hpp"

namespace kavu::plots {

namespace py = pybind11;

template <metrics::Plan kind, auto fn>
struct Timed;

template <metrics::Plan kind, typename R, typename... A, R (*fn)(A...)>
struct Timed<kind, fn> {
    static R call(A... args) {
        const auto started = std::chrono::steady_clock::now();
        const int label = static_cast<int>(kind);
        bridge::Span span("kavu.plan", {{"kavu.plan_kind",
                                         py::str(std::string(metrics::dimension(metrics::PlanKind).values[label]))}});
        try {
            R drawn = fn(std::move(args)...);
            metrics::add(metrics::Plans, {label});
            metrics::observe(metrics::PlanDuration, {label},
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            return drawn;
        } catch (py::error_already_set& e) {
            span.fail(e.value());
            metrics::add(metrics::PlanFailures, {label});
            throw;
        } catch (...) {
            metrics::add(metrics::PlanFailures, {label});
            throw;
        }
    }
};

// Opens the process's metrics file when the environment names a directory;
// the reason it could not, or an empty string.
inline std::string open_plan_metrics() {
    py::object environ = py::module_::import("os").attr("environ");
    for (const char* name : metrics::DIRECTORY_SETTINGS) {
        py::object dir = environ.attr("get")(name, py::str());
        const std::string text = py::str(dir).cast<std::string>();
        if (!text.empty()) return metrics::open_recorder(text);
    }
    return {};
}

}  // namespace kavu::plots
