#include "bridge/tracing.hpp"

#include <string>

namespace kavu::bridge {

namespace {

PyObject* tracer = nullptr;        // the module's tracer, kept for the process; null: tracing off
PyObject* error_status = nullptr;  // opentelemetry.trace.Status(StatusCode.ERROR), kept for the process

bool setting_set(const py::object& environ, const char* name) {
    py::object value = environ.attr("get")(name, py::str());
    return !py::str(value).cast<std::string>().empty();
}

bool tracing_asked(const py::object& environ) {
    py::object sdk_disabled = environ.attr("get")("OTEL_SDK_DISABLED", py::str());
    if (py::str(sdk_disabled).attr("lower")().cast<std::string>() == "true") return false;
    py::object kavu_tracing = environ.attr("get")("KAVU_TRACING", py::str());
    const std::string asked = py::str(kavu_tracing).attr("lower")().cast<std::string>();
    if (asked == "0" || asked == "false" || asked == "off" || asked == "no") return false;
    return asked == "1" || asked == "true" || asked == "on" || asked == "yes" ||
           setting_set(environ, "OTEL_EXPORTER_OTLP_ENDPOINT") ||
           setting_set(environ, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
}

}  // namespace

void configure_tracing(const char* instrumentation) {
    if (tracer != nullptr) return;
    if (!tracing_asked(py::module_::import("os").attr("environ"))) return;
    py::module_ trace;
    try {
        trace = py::module_::import("opentelemetry.trace");
    } catch (py::error_already_set&) {
        return;  // the host has no OpenTelemetry: no spans
    }
    // A proxy until the host sets its provider; it then hands out the host's spans.
    tracer = py::object(trace.attr("get_tracer")(instrumentation)).release().ptr();
    error_status = py::object(trace.attr("Status")(trace.attr("StatusCode").attr("ERROR"))).release().ptr();
}

bool tracing_on() { return tracer != nullptr; }

Span::Span(std::string_view name, std::initializer_list<Attribute> attributes) {
    if (tracer == nullptr) return;
    py::dict given;
    for (const Attribute& attribute : attributes) given[attribute.first] = attribute.second;
    span_ = py::reinterpret_borrow<py::object>(tracer).attr("start_span")(py::str(name.data(), name.size()),
                                                                          py::arg("attributes") = given);
}

Span::~Span() {
    if (!span_) return;
    // Ends in any state: a destructor run while an exception unwinds keeps that exception.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        span_.attr("end")();
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, traceback);
}

void Span::set(const char* key, py::object value) {
    if (span_) span_.attr("set_attribute")(key, value);
}

void Span::fail(const py::handle& error) {
    if (!span_) return;
    span_.attr("record_exception")(error);
    span_.attr("set_status")(py::reinterpret_borrow<py::object>(error_status));
}

}  // namespace kavu::bridge
