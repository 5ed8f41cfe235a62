/*
 * Counts and times ASGI requests by wrapping the send callable, letting the application run, and
 * then reading the route from the scope. observed_call puts a SendWatch in front of the server's
 * send; the watch notes status, cache header and body bytes as messages pass, and record turns
 * them and the scope's routing marks into labels for the metrics recorder. record_lane_hit writes
 * the same figures for an answer given without that path. define_request_metrics must run first,
 * since it readies the watch's Python type and opens the recorder.
 */
#include "endpoints/request_metrics.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "binding/module_globals.hpp"
#include "bridge/async_function.hpp"
#include "metrics/exposition.hpp"
#include "metrics/recorder.hpp"

namespace kavu::tile_gate {

using bridge::Coro;
using bridge::param;

namespace {

// ---- The send callable that watches the answer go by -------------------------

struct SendWatch {
    // The object header must stay the first member: the casts between PyObject* and SendWatch*
    // rely on both having the same address.
    PyObject_HEAD
    PyObject* send;
    // Stays 0 until a start message with an integer status passes; record reads 0 as an
    // application that never began its answer.
    int status;
    bool cache_hit;
    Py_ssize_t body_bytes;
};

// Compares exactly, case included, so a header matches only in the lower-case form ASGI prescribes
// for names. The type check comes first because the size and data macros do not check their
// argument.
bool equals_ascii(PyObject* bytes, std::string_view text) {
    return PyBytes_Check(bytes) && static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)) == text.size() &&
           std::string_view(PyBytes_AS_STRING(bytes), text.size()) == text;
}

// Every reference taken here is borrowed from the message, so none is released. Headers are read
// only when they are a list of two-item tuples of bytes; another shape is passed over and leaves
// cache_hit as it was.
void watch_start(SendWatch* watch, PyObject* message) {
    PyObject* status = PyDict_GetItemString(message, "status");
    if (status != nullptr && PyLong_Check(status)) watch->status = static_cast<int>(PyLong_AsLong(status));
    PyObject* headers = PyDict_GetItemString(message, "headers");
    if (headers == nullptr || !PyList_Check(headers)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(headers); ++i) {
        PyObject* pair = PyList_GET_ITEM(headers, i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
        if (equals_ascii(PyTuple_GET_ITEM(pair, 0), "x-cache") && equals_ascii(PyTuple_GET_ITEM(pair, 1), "HIT"))
            watch->cache_hit = true;
    }
}

// Notes what the message says, then calls the real send with the same arguments and returns its
// result unawaited, so the application awaits the server's own awaitable and no extra coroutine is
// made. A message that is not a single positional dict is still forwarded, only unread.
PyObject* send_watch_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* watch = reinterpret_cast<SendWatch*>(self);
    if (PyTuple_GET_SIZE(args) == 1 && PyDict_Check(PyTuple_GET_ITEM(args, 0))) {
        PyObject* message = PyTuple_GET_ITEM(args, 0);
        PyObject* type = PyDict_GetItemString(message, "type");
        if (type != nullptr && PyUnicode_Check(type)) {
            if (PyUnicode_CompareWithASCIIString(type, "http.response.start") == 0) {
                watch_start(watch, message);
            } else if (PyUnicode_CompareWithASCIIString(type, "http.response.body") == 0) {
                PyObject* body = PyDict_GetItemString(message, "body");
                // Adds up over the messages of a streamed answer: chunks of 1000 and 500 bytes
                // give 1500. A message without a body adds nothing.
                if (body != nullptr && PyBytes_Check(body)) watch->body_bytes += PyBytes_GET_SIZE(body);
            }
        }
    }
    return PyObject_Call(watch->send, args, kwargs);
}

// Drops the reference watch_send took. tp_free is not set by hand; PyType_Ready inherits it from
// object.
void send_watch_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<SendWatch*>(self)->send);
    Py_TYPE(self)->tp_free(self);
}

// No tp_new is set, and a static type directly under object does not inherit one, so Python code
// cannot create an instance with unset fields; watch_send is the way to make one.
PyTypeObject SendWatchType = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "kavu.tile_gate.send_watch";
    type.tp_basicsize = sizeof(SendWatch);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The ASGI send of one request, watched for its status, X-Cache and body size.";
    type.tp_call = send_watch_call;
    type.tp_dealloc = send_watch_dealloc;
    return type;
}();

py::object watch_send(const py::object& send) {
    auto* watch = PyObject_New(SendWatch, &SendWatchType);
    if (watch == nullptr) throw py::error_already_set();
    // PyObject_New sets only the object header, so each field has to be assigned here. The
    // temporary copy adds a reference to send, and release hands it to the watch.
    watch->send = py::object(send).release().ptr();
    watch->status = 0;
    watch->cache_hit = false;
    watch->body_bytes = 0;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(watch));
}

// ---- What the request was ---------------------------------------------------

struct Labels {
    metrics::RouteId route = metrics::RouteId::Other;
    int layer = metrics::no_layer_index();
    int zoom = metrics::no_zoom_index();
};

// Path parameters may be integers or still text, depending on whether the route converted them.
// Text must be a whole decimal number: "12" gives 12, while "12a", "12.5" and an empty text give
// nothing, as does a number beyond 64 bits.
std::optional<std::int64_t> parse_zoom(PyObject* value) {
    if (PyLong_Check(value)) return PyLong_AsLongLong(value);
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::int64_t zoom = 0;
    const auto [end, error] = std::from_chars(text, text + size, zoom);
    if (error != std::errc() || end != text + size) return std::nullopt;
    return zoom;
}

// Needs labels.route set beforehand, and reads the layer before the zoom: a name such as
// "roads,water" on the Xyz route turns it into Composite, keeps the no-layer label, and still gets
// its zoom band below.
void read_tile_params(PyObject* layer_name, PyObject* zoom, Labels& labels) {
    if (layer_name != nullptr && PyUnicode_Check(layer_name)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(layer_name, &size);
        if (text == nullptr) {
            PyErr_Clear();
        } else {
            const std::string_view name(text, static_cast<std::size_t>(size));
            if (labels.route == metrics::RouteId::Xyz && name.find(',') != std::string_view::npos)
                labels.route = metrics::RouteId::Composite;  // a list of layers: no one layer
            else
                labels.layer = metrics::layer_index(name);
        }
    }
    if (zoom != nullptr && (labels.route == metrics::RouteId::Xyz || labels.route == metrics::RouteId::Composite))
        if (auto z = parse_zoom(zoom)) labels.zoom = metrics::zoom_band_index(*z);
}

// Fills in as much as the scope tells and leaves the defaults for the rest, so an odd endpoint
// still yields usable labels. It has to be called after the application ran, because routing adds
// its marks to the scope during the call.
Labels labels_of(PyObject* scope) {
    Labels labels;
    PyObject* endpoint = PyDict_GetItemString(scope, "endpoint");
    if (endpoint == nullptr) return labels;  // not routed: no route matched
    PyObject* name = PyObject_GetAttrString(endpoint, "__name__");
    if (name == nullptr) {
        PyErr_Clear();
        return labels;
    }
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    // The text belongs to name, so the route is looked up before name is released.
    if (text != nullptr) labels.route = metrics::route_of_endpoint(text);
    // Clears the error a failed UTF-8 conversion leaves, which would otherwise surface in a later,
    // unrelated Python call.
    PyErr_Clear();
    Py_DECREF(name);
    PyObject* params = PyDict_GetItemString(scope, "path_params");
    if (params != nullptr && PyDict_Check(params))
        read_tile_params(PyDict_GetItemString(params, "layer_name"), PyDict_GetItemString(params, "z"), labels);
    return labels;
}

// An application that raises before its start message is counted with status 500; one that raises
// afterwards keeps the status it had already sent.
void record(PyObject* scope, const SendWatch& watch, double seconds) {
    const Labels labels = labels_of(scope);
    const int status = watch.status != 0 ? watch.status : 500;  // failed before it answered
    const auto cache = static_cast<int>(metrics::cache_result(labels.route, status, watch.cache_hit));
    const int route = static_cast<int>(labels.route);
    metrics::add(metrics::Requests, {route, labels.layer, labels.zoom, cache, metrics::status_class_index(status)});
    metrics::observe(metrics::RequestDuration, {route, labels.layer, labels.zoom, cache}, seconds);
    const bool tile = labels.route == metrics::RouteId::Xyz || labels.route == metrics::RouteId::Composite ||
                      labels.route == metrics::RouteId::Bbox;
    // Only a 200 has its size observed, so empty 204 tiles and error bodies do not distort the
    // tile sizes.
    if (tile && status == 200) metrics::observe(metrics::TileBytes, {labels.layer}, double(watch.body_bytes));
    if (status == 429) metrics::add(metrics::RateLimitRefusals, {route});
}

}  // namespace

// Takes the labels from its arguments, as no routing has marked a scope for such a hit. The label
// order must match the one in record, since both write to the same metrics.
void record_lane_hit(const std::string& layer, std::int64_t z, std::size_t body_bytes, double seconds) {
    const int route = static_cast<int>(metrics::RouteId::Xyz), hit = static_cast<int>(metrics::Cache::Hit);
    const int layer_label = metrics::layer_index(layer), zoom = metrics::zoom_band_index(z);
    metrics::add(metrics::Requests, {route, layer_label, zoom, hit, metrics::status_class_index(200)});
    metrics::observe(metrics::RequestDuration, {route, layer_label, zoom, hit}, seconds);
    metrics::observe(metrics::TileBytes, {layer_label}, static_cast<double>(body_bytes));
}

// The parameters are held by value so that the coroutine keeps them alive while it is suspended.
// Lifespan and websocket scopes get the original send and are not counted.
Coro observed_call(py::object app, py::object scope, py::object receive, py::object send) {
    if (!metrics::recording() || !PyDict_Check(scope.ptr()) || to_str(scope["type"]) != "http") {
        py::object passed = co_await app(scope, receive, send);
        co_return py::none();
    }
    // The steady clock is immune to changes of the system time. The duration runs until the
    // application's call returns, so it includes sending the body.
    const auto started = std::chrono::steady_clock::now();
    py::object watched = watch_send(send);
    auto elapsed = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    try {
        py::object passed = co_await app(scope, receive, watched);
    } catch (...) {
        record(scope.ptr(), *reinterpret_cast<SendWatch*>(watched.ptr()), elapsed());
        throw;
    }
    // Stands outside the try block, so an exception thrown while recording is not caught above and
    // the request recorded a second time.
    record(scope.ptr(), *reinterpret_cast<SendWatch*>(watched.ptr()), elapsed());
    co_return py::none();
}

namespace {

Coro metrics_call(py::object self, py::object scope, py::object receive, py::object send) {
    return observed_call(self.attr("app"), std::move(scope), std::move(receive), std::move(send));
}

void metrics_init(py::object self, py::object app) { self.attr("app") = app; }

py::object metrics_text() {
    if (!metrics::recording()) return py::none();
    return py::str(metrics::exposition(metrics::recorder_dir()));
}

py::object record_pool_gauges(long long checked_out, long long size) {
    metrics::set_gauge(metrics::PoolCheckedOut, checked_out);
    metrics::set_gauge(metrics::PoolSize, size);
    return py::none();
}

// The directory of metrics::DIRECTORY_SETTINGS, if one is set.
void open_from_environment(py::module_& m) {
    py::object environ = m.attr("os").attr("environ");
    for (const char* name : metrics::DIRECTORY_SETTINGS) {
        // A variable set to an empty text counts as unset, and the next name is tried.
        const std::string dir = to_str(environ.attr("get")(name, py::str()));
        if (dir.empty()) continue;
        // The first directory found decides: if it cannot be opened, the later names are not
        // tried. The failure comes back as text and is only logged, so the module still imports.
        const std::string failure = metrics::open_recorder(dir);
        if (!failure.empty()) m.attr("logger").attr("warning")("Metrics are off: " + failure);
        return;
    }
}

}  // namespace

void define_request_metrics(py::module_& m) {
    // Must succeed before the first watch_send, which allocates instances of this type.
    if (PyType_Ready(&SendWatchType) < 0) throw py::error_already_set();
    open_from_environment(m);

    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "tile_metrics";
    body["__doc__"] = "ASGI wrapper counting and timing every HTTP request of `app`.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // Calls type(name, bases, dict) to build an ordinary Python class, whose instances can hold
    // the app attribute that metrics_init sets and metrics_call reads.
    py::object cls = type("tile_metrics", py::make_tuple(py::module_::import("builtins").attr("object")), body);
    auto method = [&](const char* name, const char* doc) {
        return bridge::FunctionInfo{m, name, std::string("tile_metrics.") + name, doc};
    };
    cls.attr("__init__") =
        bridge::make_function(method("__init__", nullptr), &metrics_init, {param("self"), param("app")});
    cls.attr("__call__") =
        bridge::make_async_function(method("__call__", "Serve one ASGI connection."), &metrics_call,
                                    {param("self"), param("scope"), param("receive"), param("send")});
    m.attr("tile_metrics") = cls;

    bridge::publish(m, "metrics_text",
                    "The Prometheus text exposition of every worker of this deployment, or None when metrics are off.",
                    &metrics_text, {});
    bridge::publish(m, "record_pool_gauges", "Set this worker's database pool gauges.", &record_pool_gauges,
                    {param("checked_out"), param("size")});
}

}  // namespace kavu::tile_gate
