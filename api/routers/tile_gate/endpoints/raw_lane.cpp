/*
 * Puts a protocol object between the event loop and uvicorn's own protocol, so that a tile hit is
 * written straight to the transport while other traffic is replayed into the server. Incoming
 * bytes gather in the connection's buffer; `process` cuts them into request heads and either
 * starts `raw_request` for one or passes its bytes on. The connection's `Link` holds the shared
 * state, and its `busy` flag lets one lane request run at a time, which keeps answers in request
 * order. Once `for_good` is set, the object is a plain pass-through to the wrapped protocol.
 */
#include "endpoints/raw_lane.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "bridge/coroutine.hpp"
#include "core/http_head.hpp"
#include "endpoints/fast_lane.hpp"
#include "endpoints/handed_counts.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

// Bytes waiting behind a request in flight, past which reading pauses.
constexpr std::size_t MAX_WAITING_BYTES = 64 * 1024;

// What the lane takes from the server and the framework, looked up once.
struct Parts {
    // Assigned last in `prepare_parts`, so a non-null value means the other looked-up parts are
    // ready too.
    PyObject* protocol_type = nullptr;
    PyObject* lane_type = nullptr;           // tile_fast_lane
    PyObject* proxy_headers_type = nullptr;  // uvicorn's forwarded-header middleware
    PyObject* status_lines = nullptr;        // uvicorn's {status: status line}
    PyObject* cancelled_error = nullptr;
};
// Raw references, kept without a matching release, so they stay valid for connections however late
// they run.
Parts parts;

// Interned names of the scope and of the attributes read per request.
struct Names {
    // `prepare_names` fills these by position, so a name added or moved here must be added or
    // moved there in the same place.
    py::object type, asgi, http_version, server, client, scheme, root_path, headers, method, path, raw_path,
        query_string, app, http, one_one, cycle, response_complete, pipeline, timeout_keep_alive_task, unset_keep_alive,
        write, write_paused, drain, is_closing, default_headers, total_requests, info, close;
};
Names* names_ = nullptr;

py::object interned(const char* text) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text)); }

// Seconds on a monotonic clock: changes of the wall clock do not move a deadline, and the value
// means something only as a difference.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

py::object borrowed(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

bool truthy(const py::handle& value) { return PyObject_IsTrue(value.ptr()) == 1; }

// ---- one connection ------------------------------------------------------------

enum class Deadline { None, Head, KeepAlive };

// The state of one connection, owned by its `ConnectionObject`. A new `py::object` field must also
// be listed in `each_object`, or the garbage collector cannot see the reference.
struct Link {
    py::object inner;  // uvicorn's protocol
    // `on_timer` is a callable bound to the connection object, so it forms a reference cycle with
    // it; `connection_lost` drops it.
    py::object transport, loop, flow, connections, server_state, access_logger, on_timer;
    // `app` stays empty when the lane wraps the whole application; the scope then carries no "app"
    // entry.
    py::object app, lane;  // the framework's app and the lane in front of its stack
    // `scope_root_path` starts as the server's root path and gives way to the app's own when
    // `lane_state` finds a non-empty one.
    py::object client, server, scheme, asgi, root_path, scope_root_path;
    std::string client_text;  // "host:port", as the access log writes it
    std::string root_path_text;
    bool has_peer = false;
    std::string peer_host;
    long peer_port = 0;
    std::string buffer;  // bytes not yet read or handed on
    bool access_log = false;
    // Set in `start_request` and cleared by `raw_request` on its ways out. While it is set, new
    // bytes wait in `buffer`.
    bool busy = false;      // a request of the lane's in flight
    // One-way: nothing sets it back to false.
    bool for_good = false;  // every byte goes to the server
    bool lost = false;
    bool close_after = false;  // shutdown asked while a request was in flight
    bool reading_paused = false;
    bool lane_known = false;
    // In seconds; zero or less means no deadline of that kind.
    double header_timeout = 0.0, keep_alive_timeout = 0.0;
    // The deadline that counts at the moment. It is cleared or moved without touching the timer,
    // which checks it on firing.
    Deadline deadline = Deadline::None;
    double deadline_at = 0.0;
    py::object timer;
    // When the pending timer fires, which may be earlier than `deadline_at`.
    double timer_due = 0.0;
    std::size_t answered = 0, handed = 0;
};

// The Python object the event loop sees. It holds a bare pointer because the interpreter allocates
// it as raw memory and runs no C++ constructor.
struct ConnectionObject {
    PyObject_HEAD
    Link* link;
};

Link& link_of(PyObject* self) { return *reinterpret_cast<ConnectionObject*>(self)->link; }

const Names& names() { return *names_; }

// The handle is moved out first, so the link has no timer by the time Python code runs.
void cancel_timer(Link& link) {
    if (link.timer) {
        py::object timer = std::move(link.timer);
        timer.attr("cancel")();
    }
}

// Replaces the current deadline. For example, with a timer due at second 10 and a new deadline at
// second 15, the timer is kept; it fires at 10, finds 5 seconds left and is armed again for those
// 5.
void set_deadline(Link& link, Deadline kind, double seconds) {
    // The pending timer may stay: it finds `Deadline::None` and does nothing.
    if (seconds <= 0.0) {
        link.deadline = Deadline::None;
        return;
    }
    const double at = now() + seconds;
    link.deadline = kind;
    link.deadline_at = at;
    // One timer per connection, moved only when a deadline comes sooner;
    // a timer that fires early finds the later deadline and waits on.
    if (link.timer && link.timer_due <= at + 1e-3) return;
    cancel_timer(link);
    link.timer = link.loop.attr("call_later")(seconds, link.on_timer);
    link.timer_due = at;
}

void close_transport(Link& link) {
    if (link.transport && !truthy(link.transport.attr(names().is_closing)())) link.transport.attr(names().close)();
}

// The timer's callback, bound to the connection: closes the transport if the deadline has passed,
// and otherwise waits out the rest.
PyObject* timer_fired(PyObject* self, PyObject*) {
    try {
        Link& link = link_of(self);
        // This handle is spent. Dropping it first makes a later `set_deadline` arm a new timer
        // instead of relying on one that has already fired.
        link.timer = py::object();
        if (link.lost || link.for_good || link.deadline == Deadline::None) Py_RETURN_NONE;
        const double left = link.deadline_at - now();
        // A remainder of a tenth of a millisecond or less counts as expired, which avoids arming
        // another timer for a rounding difference.
        if (left > 1e-4) {
            link.timer = link.loop.attr("call_later")(left, link.on_timer);
            link.timer_due = link.deadline_at;
        } else {
            link.deadline = Deadline::None;
            close_transport(link);
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef timer_def = {"raw_lane_deadline", timer_fired, METH_NOARGS, nullptr};

// Whether the server is still answering a request it was handed.
bool inner_busy(const Link& link) {
    const Names& n = names();
    py::object cycle = link.inner.attr(n.cycle);
    // An answer from the lane written now would overtake the one this cycle still owes the client.
    if (!cycle.is_none() && !truthy(cycle.attr(n.response_complete))) return true;
    return PyObject_Length(link.inner.attr(n.pipeline).ptr()) > 0;
}

// Replays bytes into the server's protocol as if they had just come from the transport.
void give_to_server(Link& link, std::string_view bytes) {
    link.deadline = Deadline::None;  // the server's clocks hold the connection now
    link.inner.attr("data_received")(py::bytes(bytes.data(), bytes.size()));
}

// Passes on the first `length` bytes of the buffer. They are copied and removed before the server
// is called, so the buffer already starts at the next request by then.
void hand_over(Link& link, std::size_t length) {
    std::string bytes = link.buffer.substr(0, length);
    link.buffer.erase(0, length);
    ++link.handed;
    give_to_server(link, bytes);
}

// The server takes the connection, itself among the server's connections.
void hand_over_for_good(PyObject* self, Link& link) {
    // Set before the calls below, so that bytes arriving from now on go straight to the server.
    link.for_good = true;
    link.deadline = Deadline::None;
    cancel_timer(link);
    // Undoes the swap made in `connection_made`: the server's shutdown now reaches its own
    // protocol directly.
    if (link.connections) {
        link.connections.attr("discard")(py::handle(self));
        link.connections.attr("add")(link.inner);
    }
    // The pause was this connection's own, and with the buffer emptied below nothing else here
    // would lift it.
    if (link.reading_paused) {
        link.reading_paused = false;
        link.transport.attr("resume_reading")();
    }
    std::string bytes;
    bytes.swap(link.buffer);
    if (!bytes.empty()) give_to_server(link, bytes);
}

// `NotYet` hands on a single request and looks again at the next one; `Never` gives up the whole
// connection, since something other than the lane stands in front.
enum class LaneState { Ready, NotYet, Never };

// Finds the lane in front of the framework's middleware: not yet while the
// stack is not built (its first request builds it).
LaneState lane_state(Link& link) {
    if (link.lane_known) return LaneState::Ready;
    py::object stack = py::getattr(link.app, "middleware_stack", py::none());
    if (stack.is_none()) return LaneState::NotYet;
    if (PyObject_IsInstance(stack.ptr(), parts.lane_type) != 1) return LaneState::Never;
    link.lane = stack;
    py::object own_root = py::getattr(link.app, "root_path", py::none());
    // The app's own root path wins when it is set and not empty; otherwise the server's stands.
    link.scope_root_path = !own_root.is_none() && truthy(own_root) ? own_root : link.root_path;
    link.lane_known = true;
    return LaneState::Ready;
}

// The scope the server would make of `head`, with what the framework adds
// on its way in.
py::dict scope_of(const Link& link, const core::RequestHead& head) {
    const Names& n = names();
    // Created at its final size, with empty slots that the loop fills in order. `PyList_SET_ITEM`
    // and `PyTuple_SET_ITEM` take over the references, so nothing is released here.
    py::list headers(head.fields.size());
    Py_ssize_t at = 0;
    for (const auto& [name, value] : head.fields) {
        PyObject* pair = PyTuple_New(2);
        if (pair == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(pair, 0, PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        PyTuple_SET_ITEM(pair, 1, PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        PyList_SET_ITEM(headers.ptr(), at++, pair);
    }
    // One check covers the byte strings made in the loop: a failed allocation left a null in its
    // tuple and an error set, and the list must not be used then.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict scope;
    // The root path goes in front of the path: with root "/api" and a request for "/tiles/1", both
    // `path` and `raw_path` are "/api/tiles/1".
    const std::string path = link.root_path_text + std::string(head.path);
    PyDict_SetItem(scope.ptr(), n.type.ptr(), n.http.ptr());
    PyDict_SetItem(scope.ptr(), n.asgi.ptr(), link.asgi.ptr());
    PyDict_SetItem(scope.ptr(), n.http_version.ptr(), n.one_one.ptr());
    PyDict_SetItem(scope.ptr(), n.server.ptr(), link.server.ptr());
    PyDict_SetItem(scope.ptr(), n.client.ptr(), link.client.ptr());
    PyDict_SetItem(scope.ptr(), n.scheme.ptr(), link.scheme.ptr());
    PyDict_SetItem(scope.ptr(), n.root_path.ptr(), link.scope_root_path.ptr());
    PyDict_SetItem(scope.ptr(), n.headers.ptr(), headers.ptr());
    PyDict_SetItem(scope.ptr(), n.method.ptr(), py::str("GET").ptr());
    PyDict_SetItem(scope.ptr(), n.path.ptr(), py::str(path).ptr());
    PyDict_SetItem(scope.ptr(), n.raw_path.ptr(), py::bytes(path).ptr());
    PyDict_SetItem(scope.ptr(), n.query_string.ptr(), py::bytes(std::string(head.query)).ptr());
    if (link.app) PyDict_SetItem(scope.ptr(), n.app.ptr(), link.app.ptr());
    return scope;
}

// The answer as the server writes the lane's two messages, in one write.
void write_answer(Link& link, const PreparedTile& tile) {
    // Joins status line, the server's default headers, the tile's headers and the body into one
    // bytes object, so the transport is called once.
    const Names& n = names();
    py::object status_line = py::reinterpret_borrow<py::dict>(parts.status_lines)[py::int_(tile.status)];
    py::object defaults = link.server_state.attr(n.default_headers);
    core::HeadFields default_fields, fields;
    for (py::handle pair : defaults)
        default_fields.emplace_back(bytes_view(PyTuple_GET_ITEM(pair.ptr(), 0)),
                                    bytes_view(PyTuple_GET_ITEM(pair.ptr(), 1)));
    for (py::handle pair : tile.headers)
        fields.emplace_back(bytes_view(PyTuple_GET_ITEM(pair.ptr(), 0)), bytes_view(PyTuple_GET_ITEM(pair.ptr(), 1)));
    const std::string head = core::answer_head(bytes_view(status_line), default_fields, fields);
    const std::string_view body = bytes_view(tile.body);
    // Allocated uninitialised and filled before anyone else sees it. A head of 180 bytes and a
    // body of 1000 make 1180 bytes, the body starting at offset 180.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head.size() + body.size()));
    if (out == nullptr) throw py::error_already_set();
    char* to = PyBytes_AS_STRING(out);
    std::memcpy(to, head.data(), head.size());
    if (!body.empty()) std::memcpy(to + head.size(), body.data(), body.size());
    py::object data = py::reinterpret_steal<py::object>(out);
    link.transport.attr(n.write)(data);
}

// Writes the access line with the same argument layout as uvicorn. The path is quoted, while the
// query is appended as received, and an empty query adds no question mark.
void log_access(Link& link, const std::string& full_path, std::string_view query, int status) {
    if (!link.access_log) return;
    std::string path = core::url_quote(full_path);
    if (!query.empty()) {
        path += '?';
        path.append(query);
    }
    link.access_logger.attr(names().info)("%s - \"%s %s HTTP/%s\" %d", link.client_text, "GET", path, "1.1", status);
}

// Adds an answered hit to the server's shared total. Requests handed on are left out, because the
// server counts those itself.
void count_request(Link& link) {
    const Names& n = names();
    py::object total = link.server_state.attr(n.total_requests);
    link.server_state.attr(n.total_requests) = total + py::int_(1);
}

// Declared early because the two call each other: `process` starts a request, and the finished
// request goes back to `process` for the bytes that waited.
void process(PyObject* self);

// The lane's answer written, or the request (`raw`, its head) handed to
// the server with the lane's round trip. Its path and query are the ones
// the scope was made with.
void answer_or_hand_on(Link& link, const LaneOutcome& outcome, bool hit, const py::dict& scope, std::string_view raw) {
    const std::string full_path = to_str(PyDict_GetItem(scope.ptr(), names().path.ptr()));
    if (hit) {
        log_access(link, full_path, bytes_view(PyDict_GetItem(scope.ptr(), names().query_string.ptr())),
                   outcome.tile->status);
        write_answer(link, *outcome.tile);
        count_request(link);
        record_lane_answer(outcome);
        ++link.answered;
        return;
    }
    // The round trip has already counted this request, so the count is left under the client and
    // path. That happens before the bytes go on, so it is in place when the server works on them.
    if (outcome.kind == LaneOutcome::Kind::Counted) keep_handed_count(link.client, full_path, outcome.counted);
    ++link.handed;
    give_to_server(link, raw);
}

// One request of the lane's: its round trip, then the answer or the hand-on.
Coro raw_request(py::object connection, py::dict scope, py::bytes head_bytes) {
    // The reference outlives the suspensions below because the coroutine holds `connection`, which
    // owns the link.
    Link& link = link_of(connection.ptr());
    // Shared with the round trip, which fills it in; the result is read from here and not from the
    // awaited value.
    auto outcome = std::make_shared<LaneOutcome>();
    bool failed = false, cancelled = false;
    try {
        py::object decided = co_await lane_round_trip(link.lane, scope, outcome);
    } catch (py::error_already_set& e) {
        // Anything unexpected goes on to the server untouched, which then
        // answers it as it would have.
        failed = true;
        cancelled = e.matches(parts.cancelled_error);
    }
    // A cancelled request is neither answered nor handed on; the cancellation is raised again so
    // that the task ends as cancelled.
    if (cancelled) {
        link.busy = false;
        PyErr_SetNone(parts.cancelled_error);
        throw py::error_already_set();
    }
    const bool hit = !failed && outcome->kind == LaneOutcome::Kind::Hit;
    // Waits until the transport accepts more output, so a slow reader does not pile up tiles in
    // memory. A request that is handed on writes nothing here and need not wait.
    if (hit && !link.lost && truthy(link.flow.attr(names().write_paused))) {
        py::object flow = link.flow;
        py::object drained = co_await flow.attr(names().drain)();
    }
    try {
        // Checked after the awaits, since the connection may have gone during either of them.
        if (!link.lost) answer_or_hand_on(link, *outcome, hit, scope, bytes_view(head_bytes));
    } catch (py::error_already_set& e) {
        // As the server treats an application's failure mid-answer: logged,
        // and the connection closed.
        link.busy = false;
        link.inner.attr("logger").attr("error")("Exception in the raw lane", py::arg("exc_info") = e.value());
        close_transport(link);
        co_return py::none();
    }
    // Must come before `process`, whose loop does not run while a request is in flight.
    link.busy = false;
    if (link.lost) co_return py::none();
    if (link.close_after) {
        // The server's own shutdown of the connection: closed now, or after
        // the answer to a request just handed to it.
        link.inner.attr("shutdown")();
        co_return py::none();
    }
    if (link.reading_paused) {
        link.reading_paused = false;
        link.transport.attr("resume_reading")();
    }
    // Takes up requests that arrived meanwhile. With two heads of 200 and 150 bytes sent together,
    // the first run removed 200 and this call reads the other 150. It may start a new request and
    // set `busy` again.
    process(connection.ptr());
    // The idle clock starts only after a hit with nothing left to read; after a hand-on the
    // server's own clocks hold the connection.
    if (hit && !link.busy && !link.for_good && link.buffer.empty())
        set_deadline(link, Deadline::KeepAlive, link.keep_alive_timeout);
    co_return py::none();
}

// Takes the head off the buffer and runs its request as a task on the event loop.
void start_request(PyObject* self, Link& link, const core::RequestHead& head) {
    link.busy = true;
    link.deadline = Deadline::None;
    // An earlier request answered by the server may have left its keep-alive timer running, and it
    // could close the connection under this request.
    if (!link.inner.attr(names().timeout_keep_alive_task).is_none()) link.inner.attr(names().unset_keep_alive)();
    // Built while the buffer still holds the bytes `head` was read from; they are erased just
    // below.
    py::dict scope = scope_of(link, head);
    py::bytes raw(link.buffer.data(), head.length);
    link.buffer.erase(0, head.length);
    Coro request = raw_request(py::reinterpret_borrow<py::object>(self), scope, raw);
    link.loop.attr("create_task")(std::move(request).release());
}

// Reads what the buffer holds, in order, while no request of the lane's is
// in flight.
void process(PyObject* self) {
    Link& link = link_of(self);
    while (!link.busy && !link.for_good && !link.lost && !link.buffer.empty()) {
        core::RequestHead head;
        const core::HeadReading reading = core::read_request_head(link.buffer, head);
        if (reading == core::HeadReading::Incomplete) {
            // Set once per head: with a limit of 5 seconds, a client that sends a byte at second 4
            // is still closed at second 5.
            if (link.deadline != Deadline::Head) set_deadline(link, Deadline::Head, link.header_timeout);
            return;
        }
        // While the server is still answering, even a request the lane could serve is handed on,
        // to keep the order of answers.
        if (reading == core::HeadReading::Complete && !inner_busy(link)) {
            const LaneState lane = lane_state(link);
            if (lane == LaneState::Ready) {
                start_request(self, link, head);
                return;
            }
            if (lane == LaneState::Never) {
                hand_over_for_good(self, link);
                return;
            }
        }
        // What the lane cannot read is still cut off at its end if that can be found, so that
        // later requests get another chance at the lane.
        const std::size_t length =
            reading == core::HeadReading::Complete ? head.length : core::delimited_head_length(link.buffer);
        // Without a known end there is no place to cut, so the server takes this and everything
        // after it.
        if (length == 0) {
            hand_over_for_good(self, link);
            return;
        }
        hand_over(link, length);
    }
}

// ---- the protocol type: the event loop calls these --------------------------

template <class Body>
PyObject* guarded(Body&& body) {
    // A C++ exception must not pass into the interpreter's C code. It becomes a Python error here,
    // and a null result tells the caller that one is set.
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Whether the server's app is the framework's app with the lane in front,
// seen from this peer; else the connection is the server's.
bool lane_may_serve(Link& link) {
    // A concurrency limit is enforced inside the server's protocol, which a lane answer would
    // bypass.
    if (!link.inner.attr("limit_concurrency").is_none() || !link.has_peer) return false;
    py::object app = link.inner.attr("app");
    if (parts.proxy_headers_type && PyObject_IsInstance(app.ptr(), parts.proxy_headers_type) == 1) {
        // For a trusted peer the middleware may rewrite client and scheme from the forwarded
        // headers, which the lane's scope would miss. For other peers it changes nothing and can
        // be looked through.
        if (PySequence_Contains(app.attr("trusted_hosts").ptr(), py::str(link.peer_host).ptr()) != 0) return false;
        app = app.attr("app");
    }
    // The lane around the whole app (`app = tile_fast_lane(app)`), or in
    // front of the framework's middleware (the host's front layers).
    if (PyObject_IsInstance(app.ptr(), parts.lane_type) == 1) {
        link.lane = app;
        link.lane_known = true;
        return true;
    }
    if (!py::hasattr(app, "middleware_stack")) return false;
    // The stack may not be built yet, so the search for the lane is left to `lane_state`.
    link.app = app;
    return true;
}

PyObject* connection_made(PyObject* self, PyObject* transport) {
    return guarded([&]() -> PyObject* {
        Link& link = link_of(self);
        link.transport = borrowed(transport);
        // Goes first: the server's protocol works out here the client, server, scheme and flow
        // that are read from it below.
        link.inner.attr("connection_made")(link.transport);
        link.client = link.inner.attr("client");
        // A peer address names the connection (its hand-ons wait under it).
        link.has_peer = PyTuple_Check(link.client.ptr()) && PyTuple_GET_SIZE(link.client.ptr()) >= 2;
        if (link.has_peer) {
            link.peer_host = to_str(PyTuple_GET_ITEM(link.client.ptr(), 0));
            link.peer_port = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(link.client.ptr(), 1)).cast<long>();
        }
        if (!lane_may_serve(link)) {
            // Setting the flag is enough: nothing is buffered, and the server's protocol is still
            // the one in its set of connections.
            link.for_good = true;
            Py_RETURN_NONE;
        }
        link.loop = link.inner.attr("loop");
        link.flow = link.inner.attr("flow");
        link.server = link.inner.attr("server");
        link.scheme = link.inner.attr("scheme");
        link.server_state = link.inner.attr("server_state");
        link.connections = link.inner.attr("connections");
        link.root_path = link.inner.attr("root_path");
        link.root_path_text = to_str(link.root_path);
        link.scope_root_path = link.root_path;
        py::object config = link.inner.attr("config");
        link.asgi = py::dict(py::arg("version") = config.attr("asgi_version"), py::arg("spec_version") = "2.3");
        link.access_log = truthy(link.inner.attr("access_log"));
        link.access_logger = link.inner.attr("access_logger");
        link.client_text = link.peer_host + ":" + std::to_string(link.peer_port);
        link.keep_alive_timeout = link.inner.attr("timeout_keep_alive").cast<double>();
        link.header_timeout = py::getattr(link.inner, "header_timeout", py::float_(0.0)).cast<double>();
        // Holds a strong reference to `self`, so the connection lives on until `connection_lost`
        // drops this or the collector breaks the cycle.
        link.on_timer = py::reinterpret_steal<py::object>(PyCFunction_New(&timer_def, self));
        if (!link.on_timer) throw py::error_already_set();
        // The server's header clock is this connection's own while it reads.
        if (py::hasattr(link.inner, "_stop_header_clock")) link.inner.attr("_stop_header_clock")();
        // Takes the inner protocol's place among the server's connections, so a graceful shutdown
        // calls this object's `shutdown`, which can wait for an answer in flight.
        link.connections.attr("discard")(link.inner);
        link.connections.attr("add")(py::handle(self));
        set_deadline(link, Deadline::Head, link.header_timeout);
        Py_RETURN_NONE;
    });
}

PyObject* data_received(PyObject* self, PyObject* data) {
    return guarded([&]() -> PyObject* {
        Link& link = link_of(self);
        if (link.for_good)
            return PyObject_CallMethodObjArgs(link.inner.ptr(), py::str("data_received").ptr(), data, nullptr);
        const std::string_view bytes = bytes_view(data);
        link.buffer.append(bytes);
        // The client is no longer idle. If these bytes are only part of a head, `process` starts
        // the head deadline instead.
        if (link.deadline == Deadline::KeepAlive) link.deadline = Deadline::None;
        if (link.busy) {
            // Keeps a client that sends ahead from growing the buffer without bound: 65536 waiting
            // bytes still read on, 65537 pause. `raw_request` resumes reading when it is done.
            if (link.buffer.size() > MAX_WAITING_BYTES && !link.reading_paused) {
                link.reading_paused = true;
                link.transport.attr("pause_reading")();
            }
        } else {
            process(self);
        }
        Py_RETURN_NONE;
    });
}

PyObject* eof_received(PyObject* self, PyObject*) {
    // The result is passed back because it tells the event loop whether to keep the transport
    // open.
    return guarded([&]() -> PyObject* { return link_of(self).inner.attr("eof_received")().release().ptr(); });
}

PyObject* connection_lost(PyObject* self, PyObject* exc) {
    return guarded([&]() -> PyObject* {
        Link& link = link_of(self);
        // Set first: a request still suspended sees it on waking and neither writes nor reads on.
        link.lost = true;
        cancel_timer(link);
        const bool lane_served = !link.for_good || link.answered > 0;
        // A count that was kept but not picked up must not stay behind under this client's
        // address.
        if (link.has_peer) forget_handed_count(link.client);
        if (link.connections) link.connections.attr("discard")(py::handle(self));
        link.inner.attr("connection_lost")(py::handle(exc));
        // In the server's log, beside its own lines of a connection.
        if (lane_served && link.on_timer)
            link.inner.attr("logger").attr("debug")("raw lane: connection closed: %d answered, %d handed on",
                                                    link.answered, link.handed);
        link.transport = py::object();
        // Breaks the cycle between the connection and its bound timer callback.
        link.on_timer = py::object();
        Py_RETURN_NONE;
    });
}

PyObject* pause_writing(PyObject* self, PyObject*) {
    // Passed on so that the server's flow control stays current; `raw_request` reads its
    // `write_paused` before writing a hit.
    return guarded([&]() -> PyObject* { return link_of(self).inner.attr("pause_writing")().release().ptr(); });
}

PyObject* resume_writing(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return link_of(self).inner.attr("resume_writing")().release().ptr(); });
}

// The server's graceful shutdown: an answer of the lane's in flight
// finishes first.
PyObject* shutdown(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Link& link = link_of(self);
        if (link.busy) {
            // `raw_request` calls the server's shutdown once its answer is out.
            link.close_after = true;
            Py_RETURN_NONE;
        }
        return link.inner.attr("shutdown")().release().ptr();
    });
}

// Covers the methods that `asyncio.Protocol` defines: one left out would be found on that base
// class as an empty method and would not reach the server's protocol.
PyMethodDef connection_methods[] = {
    {"connection_made", connection_made, METH_O, nullptr},  {"data_received", data_received, METH_O, nullptr},
    {"eof_received", eof_received, METH_NOARGS, nullptr},   {"connection_lost", connection_lost, METH_O, nullptr},
    {"pause_writing", pause_writing, METH_NOARGS, nullptr}, {"resume_writing", resume_writing, METH_NOARGS, nullptr},
    {"shutdown", shutdown, METH_NOARGS, nullptr},           {nullptr, nullptr, 0, nullptr},
};

// Anything else of a protocol is the server's protocol's.
PyObject* connection_getattr(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    // Errors other than a missing attribute are passed on unchanged.
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    Link* link = reinterpret_cast<ConnectionObject*>(self)->link;
    // The original `AttributeError` is still set and becomes the result.
    if (link == nullptr || !link->inner) return nullptr;
    PyErr_Clear();
    return PyObject_GetAttr(link->inner.ptr(), name);
}

// `tp_alloc` zero-fills the object, so the link is null until it is set here; the collector's
// functions check for that.
PyObject* connection_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<ConnectionObject*>(self)->link = new Link();
    return self;
}

// The one list of the references a `Link` holds, used both to report them to the collector and to
// clear them.
template <class Visit>
void each_object(Link& link, Visit&& visit) {
    for (py::object* held :
         {&link.inner, &link.transport, &link.loop, &link.flow, &link.connections, &link.server_state,
          &link.access_logger, &link.on_timer, &link.app, &link.lane, &link.client, &link.server, &link.scheme,
          &link.asgi, &link.root_path, &link.scope_root_path, &link.timer})
        visit(*held);
}

int connection_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, which the collector must be told
    // about.
    Py_VISIT(Py_TYPE(self));
    Link* link = reinterpret_cast<ConnectionObject*>(self)->link;
    if (link == nullptr) return 0;
    int failed = 0;
    each_object(*link, [&](py::object& held) {
        if (failed == 0 && held) failed = visit(held.ptr(), arg);
    });
    return failed;
}

int connection_clear(PyObject* self) {
    Link* link = reinterpret_cast<ConnectionObject*>(self)->link;
    // Moving the reference out leaves the field empty before the object is released, since the
    // release can run Python code that comes back to this link.
    if (link != nullptr) each_object(*link, [](py::object& held) { py::object dropped = std::move(held); });
    return 0;
}

void connection_dealloc(PyObject* self) {
    // Done first, so the collector does not walk an object that is being taken apart.
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Link*& link = reinterpret_cast<ConnectionObject*>(self)->link;
    delete link;
    link = nullptr;
    type->tp_free(self);
    // Gives back the instance's reference to its type, after `tp_free` has used that type.
    Py_DECREF(type);
}

PyType_Slot connection_slots[] = {
    {Py_tp_doc, const_cast<char*>("A connection whose tile hits the fast lane answers under the server's protocol.")},
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(connection_getattr)},
    {Py_tp_methods, connection_methods},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "kavu.tile_gate.tile_raw_lane",          sizeof(ConnectionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, connection_slots,
};

void prepare_names() {
    names_ = new Names{
        interned("type"),
        interned("asgi"),
        interned("http_version"),
        interned("server"),
        interned("client"),
        interned("scheme"),
        interned("root_path"),
        interned("headers"),
        interned("method"),
        interned("path"),
        interned("raw_path"),
        interned("query_string"),
        interned("app"),
        interned("http"),

        interned("1.1"),
        interned("cycle"),
        interned("response_complete"),
        interned("pipeline"),
        interned("timeout_keep_alive_task"),
        interned("_unset_keepalive_if_required"),
        interned("write"),
        interned("write_paused"),
        interned("drain"),
        interned("is_closing"),
        interned("default_headers"),
        interned("total_requests"),
        interned("info"),
        interned("close"),
    };
}

// The server's parts, looked up on the first connection (importing the
// module does not import the server).
bool prepare_parts() {
    // Later connections return here. If a lookup below fails, `protocol_type` is still null and
    // the next connection tries again.
    if (parts.protocol_type != nullptr) return true;
    return guarded([]() -> PyObject* {
               prepare_names();
               parts.cancelled_error =
                   py::object(py::module_::import("asyncio").attr("CancelledError")).release().ptr();
               parts.status_lines =
                   py::object(py::module_::import("uvicorn.protocols.http.httptools_impl").attr("STATUS_LINE"))
                       .release()
                       .ptr();
               parts.proxy_headers_type =
                   py::object(py::module_::import("uvicorn.middleware.proxy_headers").attr("ProxyHeadersMiddleware"))
                       .release()
                       .ptr();
               py::object bases = py::make_tuple(py::module_::import("asyncio").attr("Protocol"));
               PyObject* type = PyType_FromSpecWithBases(&connection_spec, bases.ptr());
               if (type == nullptr) throw py::error_already_set();
               parts.protocol_type = type;
               Py_RETURN_NONE;
           }) != nullptr;
}

// Called by Python with the server's protocol and returns the wrapper around it; the transport
// arrives later, through `connection_made`.
PyObject* make_connection(PyObject*, PyObject* inner) {
    if (!prepare_parts()) return nullptr;
    PyObject* self = connection_new(reinterpret_cast<PyTypeObject*>(parts.protocol_type), nullptr, nullptr);
    if (self == nullptr) return nullptr;
    link_of(self).inner = borrowed(inner);
    return self;
}

PyMethodDef make_connection_def = {
    "tile_raw_lane", make_connection, METH_O,
    "tile_raw_lane(protocol): a protocol answering the fast lane's tile hits itself and handing everything "
    "else, in order, to `protocol` (uvicorn's httptools protocol)."};

}  // namespace

void define_raw_lane(py::module_& m) {
    // `tile_fast_lane` must already be bound on the module, or this lookup raises.
    parts.lane_type = py::object(m.attr("tile_fast_lane")).release().ptr();
    py::object make =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&make_connection_def, nullptr, m.attr("__name__").ptr()));
    if (!make) throw py::error_already_set();
    m.attr("tile_raw_lane") = make;
}

}  // namespace kavu::tile_gate
