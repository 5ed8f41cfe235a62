// Spans of the host's OpenTelemetry tracer, for the steps of a request that
// the modules carry out: the rate-limit and cache round trip, the tile
// statement, the cache write, a plan's drawing.
//
// Tracing is off unless the process asks for it at import (KAVU_TRACING=1,
// or an OTLP endpoint in OTEL_EXPORTER_OTLP_ENDPOINT /
// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, with OTEL_SDK_DISABLED unset) and the
// OpenTelemetry API can be imported: a Span is then an empty handle and
// costs one branch. When on, a span is a child of the context current where
// it starts (the request's span, which the host's request wrapper opens) and
// ends when the handle goes out of scope.
//
//   bridge::Span span("kavu.redis count_and_read", {{"kavu.layer", layer}});
//   ... co_await the step ...; on failure: span.fail(e.value());
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace kavu::bridge {

namespace py = pybind11;

// Reads the settings and, when tracing is asked for, takes the tracer named
// `instrumentation`; called once by each module's start-up.
void configure_tracing(const char* instrumentation);
bool tracing_on();

class Span {
public:
    using Attribute = std::pair<const char*, py::object>;
    explicit Span(std::string_view name, std::initializer_list<Attribute> attributes = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    void set(const char* key, py::object value);
    // Marks the span failed with `error` (recorded as its exception event).
    void fail(const py::handle& error);

private:
    py::object span_;  // empty when tracing is off
};

}  // namespace kavu::bridge
