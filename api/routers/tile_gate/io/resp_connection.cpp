/*
 * Talks to Redis over one pipelined connection per event loop instead of a pool. resp_round_trip
 * finds the loop's LoopLink, has open_connection make a connection if none is usable, and send()
 * queues a Slot and writes the commands. asyncio then feeds incoming bytes to the protocol object,
 * whose deliver() matches replies to slots in order and resolves their futures. A lost, stalled or
 * garbled connection goes through give_up(), which fails the owed requests and unlinks it, so that
 * the next request opens a new one. prepare_resp_connection must run first, since it fills the
 * shared parts table.
 */
#include "io/resp_connection.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include <cerrno>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "core/resp.hpp"

namespace kavu::tile_gate {

namespace {

// What redis-py lends the connection, looked up once at start-up and kept
// for the process.
struct RedisPyParts {
    // Raw owned pointers, so that no destructor drops a Python reference after the interpreter is
    // gone. All are null until prepare_resp_connection has run.
    PyObject* connection_error = nullptr;  // redis.exceptions.ConnectionError
    PyObject* timeout_error = nullptr;     // redis.exceptions.TimeoutError
    PyObject* no_script_error = nullptr;   // redis.exceptions.NoScriptError
    PyObject* parse_error = nullptr;       // the parsers' error-reply mapping
    PyObject* format_error = nullptr;      // redis.utils.format_error_message
    PyObject* unix_connection = nullptr;   // redis.asyncio.UnixDomainSocketConnection
    PyObject* ssl_connection = nullptr;    // redis.asyncio.SSLConnection
    PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
    PyObject* wait_for = nullptr;          // asyncio.wait_for
    PyObject* asyncio_timeout = nullptr;   // asyncio.TimeoutError
    PyObject* protocol_type = nullptr;     // the protocol type below
};
RedisPyParts parts;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

py::object borrowed(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

// redis-py's exception of `type` with `text`, as an object.
py::object redis_error(PyObject* type, const std::string& text) { return borrowed(type)(py::str(text)); }

[[noreturn]] void raise_object(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// One request's place in the FIFO: its future, and the replies it is owed.
struct Slot {
    py::object future;
    // The number of commands sent together; with 3 the future resolves once, after the third
    // reply, with a list of all three.
    std::size_t expected;
    py::list replies;
};

struct Wire;

// The connection of one event loop, as the requests on that loop see it.
struct LoopLink {
    py::object loop;
    py::object protocol;              // the usable connection, or empty
    py::object opening;               // the task opening it, while it runs
    std::vector<py::object> waiters;  // futures of requests waiting for a connection
};

// The protocol object's own state.
struct Wire {
    py::object transport;
    core::RespReader reader;
    std::deque<Slot> pending;
    // Weak, because the link owns the protocol and a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<LoopLink> link;
    int fd = -1;                  // the socket, for the check of an idle connection
    double last_heard = 0.0;      // the last reply, or when the FIFO stopped being empty
    double socket_timeout = 0.0;  // the client's; 0: none
    bool lost = false;
};

// Allocated by Python as plain memory, where no C++ constructor runs, so the Wire sits behind a
// pointer that protocol_new fills and protocol_dealloc frees.
struct ProtocolObject {
    PyObject_HEAD
    Wire* wire;
};

Wire& wire_of(PyObject* self) { return *reinterpret_cast<ProtocolObject*>(self)->wire; }

// Both string kinds become bytes, so an OK status is b"OK". An error reply becomes an exception
// object that is returned, not raised, which lets the other replies of a batch through; callers
// must check for it. Arrays recurse: an array of 1 and nil gives [1, None].
py::object to_python(const core::RespValue& value) {
    using Kind = core::RespValue::Kind;
    switch (value.kind) {
        case Kind::Integer:
            return py::int_(value.integer);
        case Kind::Bulk:
        case Kind::SimpleString:
            return py::bytes(value.text);
        case Kind::Error:
            return borrowed(parts.parse_error)(py::str(value.text));
        case Kind::Array: {
            py::list items;
            for (const core::RespValue& element : value.elements) items.append(to_python(element));
            return items;
        }
        case Kind::Nil:
        case Kind::NilArray:
            break;
    }
    return py::none();
}

// Setting a result on a future that is done raises InvalidStateError, and a request that was
// cancelled or timed out leaves such a future behind in the FIFO.
bool future_done(const py::object& future) { return PyObject_IsTrue(future.attr("done")().ptr()) == 1; }

// Fails every request the connection still owes with `error`; the
// connection is no longer used.
void give_up(PyObject* self, const py::object& error) {
    Wire& wire = wire_of(self);
    wire.lost = true;
    // A newer connection may have taken this one's place by now, and then it must stay linked.
    if (std::shared_ptr<LoopLink> link = wire.link.lock())
        if (link->protocol.ptr() == self) link->protocol = py::object();
    std::deque<Slot> owed;
    // The FIFO is emptied first, so a second call, as from connection_lost after an abort, finds
    // nobody left to fail.
    owed.swap(wire.pending);
    for (Slot& slot : owed)
        if (!future_done(slot.future)) slot.future.attr("set_exception")(error);
}

void abort_transport(Wire& wire) {
    // abort() closes without flushing the buffer; the loop calls connection_lost later, not from
    // inside this call.
    if (wire.transport) wire.transport.attr("abort")();
}

// Hands each whole reply to the oldest request owed one.
void deliver(PyObject* self) {
    Wire& wire = wire_of(self);
    // One chunk of data may hold several replies or part of one; the loop ends when the reader has
    // no whole reply left, and the rest waits for the next data.
    while (std::optional<core::RespValue> value = wire.reader.next()) {
        if (wire.pending.empty()) throw core::RespProtocolError("Protocol error: a reply nobody asked for");
        Slot& slot = wire.pending.front();
        slot.replies.append(to_python(*value));
        if (static_cast<std::size_t>(PyList_GET_SIZE(slot.replies.ptr())) < slot.expected) continue;
        // Taken out of the FIFO even when its future is done: the reply of a cancelled request
        // still has to be consumed, or the later ones would go to the wrong requests.
        Slot done = std::move(slot);
        wire.pending.pop_front();
        if (!future_done(done.future)) done.future.attr("set_result")(done.replies);
    }
}

// ---- the protocol type: asyncio calls these ---------------------------------

PyObject* protocol_connection_made(PyObject* self, PyObject* transport) {
    try {
        Wire& wire = wire_of(self);
        wire.transport = borrowed(transport);
        py::object socket = wire.transport.attr("get_extra_info")("socket");
        if (!socket.is_none()) wire.fd = socket.attr("fileno")().cast<int>();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* protocol_data_received(PyObject* self, PyObject* data) {
    try {
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) throw py::error_already_set();
        Wire& wire = wire_of(self);
        // Any bytes count as a sign of life, even part of a reply, so a long one that keeps
        // arriving does not look stalled.
        wire.last_heard = now();
        wire.reader.feed(std::string_view(bytes, static_cast<std::size_t>(size)));
        try {
            deliver(self);
        } catch (const core::RespProtocolError& e) {
            // Nothing after a malformed reply can be matched to a request.
            py::object error = redis_error(parts.connection_error, e.what());
            // Failed before the abort, so that the requests get this error; by the time
            // connection_lost runs, the FIFO is empty.
            give_up(self, error);
            abort_transport(wire);
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Returning None tells asyncio to close the transport, after which connection_lost fails what is
// still owed.
PyObject* protocol_eof_received(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* protocol_connection_lost(PyObject* self, PyObject*) {
    try {
        py::object error = redis_error(parts.connection_error, "Connection closed by server.");
        give_up(self, error);
        wire_of(self).transport = py::object();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* protocol_no_op(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef protocol_methods[] = {
    {"connection_made", protocol_connection_made, METH_O, nullptr},
    {"data_received", protocol_data_received, METH_O, nullptr},
    {"eof_received", protocol_eof_received, METH_NOARGS, nullptr},
    {"connection_lost", protocol_connection_lost, METH_O, nullptr},
    {"pause_writing", protocol_no_op, METH_NOARGS, nullptr},
    {"resume_writing", protocol_no_op, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* protocol_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<ProtocolObject*>(self)->wire = new Wire();
    return self;
}

int protocol_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type; protocol_dealloc gives it back as
    // its last step.
    Py_VISIT(Py_TYPE(self));
    Wire* wire = reinterpret_cast<ProtocolObject*>(self)->wire;
    if (wire == nullptr) return 0;
    Py_VISIT(wire->transport.ptr());
    for (const Slot& slot : wire->pending) {
        Py_VISIT(slot.future.ptr());
        Py_VISIT(slot.replies.ptr());
    }
    return 0;
}

int protocol_clear(PyObject* self) {
    Wire* wire = reinterpret_cast<ProtocolObject*>(self)->wire;
    if (wire != nullptr) {
        // Moved into locals before they are released: dropping a reference can run Python code,
        // which then meets an already emptied Wire.
        py::object transport = std::move(wire->transport);
        std::deque<Slot> pending;
        pending.swap(wire->pending);
    }
    return 0;
}

void protocol_dealloc(PyObject* self) {
    // Untracked first, so the collector cannot visit the object while it is taken apart.
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Wire*& wire = reinterpret_cast<ProtocolObject*>(self)->wire;
    delete wire;
    wire = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot protocol_slots[] = {
    {Py_tp_doc, const_cast<char*>("The worker's own Redis connection: requests pipelined, replies matched in order.")},
    {Py_tp_new, reinterpret_cast<void*>(protocol_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(protocol_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(protocol_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(protocol_clear)},
    {Py_tp_methods, protocol_methods},
    {0, nullptr},
};

PyType_Spec protocol_spec = {
    "kavu.tile_gate._redis_protocol",        sizeof(ProtocolObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, protocol_slots,
};

// ---- requests ---------------------------------------------------------------

// Queues the commands' slot and writes them; the future gives their replies.
py::object send(const py::object& protocol, const std::vector<RedisCommand>& commands) {
    Wire& wire = wire_of(protocol.ptr());
    if (wire.lost || !wire.transport) raise_object(redis_error(parts.connection_error, "Connection closed by server."));
    std::string out;
    std::vector<std::string_view> words;
    for (const RedisCommand& command : commands) {
        words.assign(command.begin(), command.end());
        core::append_command(out, words);
    }
    std::shared_ptr<LoopLink> link = wire.link.lock();
    py::object future = link->loop.attr("create_future")();
    // An idle spell must not count as silence: with a time-out of 5 seconds and 60 seconds of
    // rest, stalled() would otherwise condemn the connection right after this request.
    if (wire.pending.empty()) wire.last_heard = now();
    // There is no await between queueing and writing, so the order of the slots is the order of
    // the commands on the wire, which is all that matches replies to requests.
    wire.pending.push_back(Slot{future, commands.size(), py::list()});
    wire.transport.attr("write")(py::bytes(out));
    return future;
}

// The connection settings of the module's redis_client, as its pool would
// make a connection (never connected: only its attributes are read).
struct Settings {
    py::object connection;
    bool unix_socket = false;
    double connect_timeout = 0.0;  // 0: none
    double socket_timeout = 0.0;   // 0: none
};

double seconds_or_zero(const py::object& value) { return value.is_none() ? 0.0 : value.cast<double>(); }

Settings read_settings() {
    // Building the object through the pool's own class and arguments gives the defaults that class
    // sets for whatever the arguments leave out.
    py::object pool = names::redis_client().attr("connection_pool");
    py::object connection_class = pool.attr("connection_class");
    py::dict kwargs = pool.attr("connection_kwargs");
    Settings settings;
    settings.connection = connection_class(**kwargs);
    settings.unix_socket = PyObject_IsSubclass(connection_class.ptr(), parts.unix_connection) == 1;
    settings.connect_timeout = seconds_or_zero(settings.connection.attr("socket_connect_timeout"));
    settings.socket_timeout = seconds_or_zero(settings.connection.attr("socket_timeout"));
    return settings;
}

std::string text_of(const py::handle& value) {
    // Bytes are copied unchanged, so a password or reply that is no UTF-8 text survives.
    if (PyBytes_Check(value.ptr())) return value.cast<std::string>();
    return to_str(value);
}

// AUTH and SELECT as redis-py sends them on a new connection.
std::vector<RedisCommand> handshake(const Settings& settings) {
    std::vector<RedisCommand> commands;
    py::object username = settings.connection.attr("username");
    py::object password = settings.connection.attr("password");
    // An empty username or password counts as none. A user without a password still sends AUTH
    // with the name and an empty second word.
    const bool has_user = !username.is_none() && PyObject_IsTrue(username.ptr()) == 1;
    const bool has_password = !password.is_none() && PyObject_IsTrue(password.ptr()) == 1;
    if (has_user || has_password) {
        RedisCommand auth{"AUTH"};
        if (has_user) auth.push_back(text_of(username));
        auth.push_back(has_password ? text_of(password) : std::string());
        commands.push_back(std::move(auth));
    }
    py::object db = settings.connection.attr("db");
    // Db 0 and None send nothing, since a new connection starts on db 0.
    if (PyObject_IsTrue(db.ptr()) == 1) commands.push_back({"SELECT", to_str(db)});
    return commands;
}

py::object bounded(py::object awaitable, double seconds) {
    // Zero stands for no limit, so the awaitable goes back unwrapped; wait_for with 0 would time
    // out at once.
    if (seconds <= 0.0) return awaitable;
    return borrowed(parts.wait_for)(awaitable, seconds);
}

// redis-py's exception for a failure to connect (connect_check_health).
py::object connect_failure(const py::object& error, const Settings& settings) {
    // Tested before OSError: on newer Pythons asyncio's TimeoutError is the builtin one, a
    // subclass of OSError, and would get the wrong text.
    if (PyObject_IsInstance(error.ptr(), parts.asyncio_timeout) == 1)
        return redis_error(parts.timeout_error, "Timeout connecting to server");
    if (PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1) {
        py::object host_error = settings.connection.attr("_host_error")();
        return borrowed(parts.connection_error)(borrowed(parts.format_error)(host_error, error));
    }
    // The first base of ConnectionError is redis-py's RedisError; an error already of that family,
    // such as a refused AUTH, passes unchanged.
    PyObject* redis_base = PyTuple_GET_ITEM(reinterpret_cast<PyTypeObject*>(parts.connection_error)->tp_bases, 0);
    if (PyObject_IsInstance(error.ptr(), redis_base) == 1) return error;
    return borrowed(parts.connection_error)(error);
}

void settle_waiters(LoopLink& link, const py::object& error) {
    std::vector<py::object> waiters;
    waiters.swap(link.waiters);
    for (py::object& waiter : waiters) {
        if (future_done(waiter)) continue;
        if (error)
            waiter.attr("set_exception")(error);
        else
            waiter.attr("set_result")(py::none());
    }
}

// Opens the loop's connection, says who the client is and which db it
// uses, and hands it to the requests waiting for it.
bridge::Coro open_connection(std::shared_ptr<LoopLink> link) {
    py::object failure;
    py::object transport;
    // Stays empty when reading the settings fails; the error then goes to the waiters as it is,
    // because connect_failure needs them.
    std::optional<Settings> settings;
    try {
        settings = read_settings();
        const Settings& s = *settings;
        py::object factory = borrowed(parts.protocol_type);
        py::object opening;
        if (s.unix_socket) {
            opening = link->loop.attr("create_unix_connection")(factory, s.connection.attr("path"));
        } else {
            py::dict options;
            if (PyObject_IsInstance(s.connection.ptr(), parts.ssl_connection) == 1)
                options["ssl"] = s.connection.attr("ssl_context").attr("get")();
            opening = link->loop.attr("create_connection")(factory, s.connection.attr("host"),
                                                           s.connection.attr("port"), **options);
        }
        py::object opened = co_await bounded(opening, s.connect_timeout);
        transport = opened[py::int_(0)];
        py::object protocol = opened[py::int_(1)];
        // Set before the handshake, because send() takes the event loop from the link.
        wire_of(protocol.ptr()).link = link;
        wire_of(protocol.ptr()).socket_timeout = s.socket_timeout;
        std::vector<RedisCommand> hello = handshake(s);
        if (!hello.empty()) {
            py::object replies = co_await bounded(send(protocol, hello), s.socket_timeout);
            for (std::size_t i = 0; i < hello.size(); ++i) {
                py::object reply = py::list(replies)[i];
                if (PyObject_IsInstance(reply.ptr(), PyExc_Exception) == 1) raise_object(reply);
                if (hello[i][0] == "SELECT" && text_of(reply) != "OK")
                    raise_object(redis_error(parts.connection_error, "Invalid Database"));
                if (hello[i][0] == "AUTH" && text_of(reply) != "OK")
                    raise_object(redis_error(parts.connection_error, "Invalid Username or Password"));
            }
        }
        // Published last: until now requests wait, so none can slip in ahead of AUTH and SELECT.
        link->protocol = protocol;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = settings ? connect_failure(e.value(), *settings) : e.value();
    }
    // Cleared before the waiters wake, so that a request finding no connection can start a new
    // attempt.
    link->opening = py::object();
    // The transport was not handed to the link, so nobody else would close it.
    if (failure && transport) transport.attr("abort")();
    settle_waiters(*link, failure);
    co_return py::none();
}

// One link per event loop; links of closed loops are dropped. Emptied when
// the interpreter exits (its atexit callbacks run before it clears its
// objects), never destroyed: static destructors run after the interpreter
// is gone.
std::vector<std::shared_ptr<LoopLink>>& links = *new std::vector<std::shared_ptr<LoopLink>>();

PyObject* forget_links(PyObject*, PyObject*) {
    links.clear();
    Py_RETURN_NONE;
}

PyMethodDef forget_links_def = {"_forget_redis_connections", forget_links, METH_NOARGS, nullptr};

std::shared_ptr<LoopLink> link_of(const py::object& loop) {
    // Compares identity. The slow path rebuilds the list and drops the links of closed loops as it
    // goes.
    if (!links.empty() && links.back()->loop.ptr() == loop.ptr()) return links.back();
    std::shared_ptr<LoopLink> found;
    std::vector<std::shared_ptr<LoopLink>> kept;
    for (std::shared_ptr<LoopLink>& link : links) {
        if (link->loop.ptr() == loop.ptr())
            found = link;
        else if (PyObject_IsTrue(link->loop.attr("is_closed")().ptr()) != 1)
            kept.push_back(link);
    }
    if (!found) {
        found = std::make_shared<LoopLink>();
        found->loop = loop;
    }
    kept.push_back(found);  // the most recent last: the next lookup's first guess
    links.swap(kept);
    return found;
}

// An idle connection whose server has closed it (stopped, restarted, or
// timed the client out) while the loop had no reason to look: the check
// redis-py makes of a pooled connection before it uses it.
bool closed_by_server(const Wire& wire) {
    // With replies owed this check is left out: silence is then judged by stalled().
    if (!wire.pending.empty() || wire.fd < 0) return false;
    char byte = 0;
    // MSG_PEEK leaves the byte for the transport and MSG_DONTWAIT keeps the loop from blocking. A
    // result of 0 is an orderly close, EAGAIN a quiet live connection, and an error such as
    // ECONNRESET a dead one.
    const ssize_t got = recv(wire.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A connection that owes replies and has heard nothing for the socket
// time-out is as good as gone.
bool stalled(const LoopLink& link) {
    const Wire& wire = wire_of(link.protocol.ptr());
    // With a time-out of 5, one reply owed and 6 seconds of silence this is true; with an empty
    // FIFO or a time-out of 0 it is false however long the silence.
    return wire.socket_timeout > 0.0 && !wire.pending.empty() && now() - wire.last_heard > wire.socket_timeout;
}

}  // namespace

bridge::Coro resp_round_trip(std::vector<RedisCommand> commands) {
    py::object loop = borrowed(parts.get_running_loop)();
    std::shared_ptr<LoopLink> link = link_of(loop);
    if (link->protocol) {
        // Keeps the object and its Wire alive, as give_up() drops the link's reference.
        py::object protocol = link->protocol;
        Wire& wire = wire_of(protocol.ptr());
        if (stalled(*link)) {
            // The owed requests get the time-out error; this request is not among them and goes on
            // over a new connection.
            give_up(protocol.ptr(), redis_error(parts.timeout_error, "Timeout reading from socket"));
            abort_transport(wire);
        } else if (closed_by_server(wire)) {
            give_up(protocol.ptr(), redis_error(parts.connection_error, "Connection closed by server."));
            abort_transport(wire);
        }
    }
    if (!link->protocol) {
        py::object waiter = loop.attr("create_future")();
        link->waiters.push_back(waiter);
        // The first waiter starts the task and later ones share it. The link keeps the task
        // because the event loop itself holds just a weak reference.
        if (!link->opening) link->opening = loop.attr("create_task")(open_connection(link));
        py::object connected = co_await waiter;
    }
    // The connection may have been lost between the waking of the waiter and this line.
    if (!link->protocol) raise_object(redis_error(parts.connection_error, "Connection closed by server."));
    py::object replies = send(link->protocol, commands);
    py::object answered = co_await replies;
    co_return answered;
}

py::object raised_reply(py::object reply) {
    if (PyObject_IsInstance(reply.ptr(), PyExc_Exception) == 1) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reply.ptr())), reply.ptr());
        throw py::error_already_set();
    }
    return reply;
}

// Sends the hash first and the full script when Redis answers NOSCRIPT; EVAL also caches the
// script, so the next EVALSHA finds it. A lost connection is not retried: that error leaves
// through the first co_await.
bridge::Coro resp_script_call(RedisCommand evalsha, RedisCommand eval) {
    py::list replies = co_await resp_round_trip(std::vector<RedisCommand>(1, std::move(evalsha)));
    if (PyObject_IsInstance(py::object(replies[0]).ptr(), parts.no_script_error) != 1)
        co_return raised_reply(replies[0]);
    py::list evaluated = co_await resp_round_trip(std::vector<RedisCommand>(1, std::move(eval)));
    co_return raised_reply(evaluated[0]);
}

void prepare_resp_connection() {
    auto keep = [](py::object object) { return object.release().ptr(); };
    py::module_ exceptions = py::module_::import("redis.exceptions");
    parts.connection_error = keep(exceptions.attr("ConnectionError"));
    parts.timeout_error = keep(exceptions.attr("TimeoutError"));
    parts.no_script_error = keep(exceptions.attr("NoScriptError"));
    parts.parse_error = keep(py::module_::import("redis._parsers.base").attr("BaseParser").attr("parse_error"));
    parts.format_error = keep(py::module_::import("redis.utils").attr("format_error_message"));
    py::module_ redis_asyncio = py::module_::import("redis.asyncio");
    parts.unix_connection = keep(redis_asyncio.attr("UnixDomainSocketConnection"));
    parts.ssl_connection = keep(redis_asyncio.attr("SSLConnection"));
    py::module_ asyncio = py::module_::import("asyncio");
    parts.get_running_loop = keep(asyncio.attr("get_running_loop"));
    parts.wait_for = keep(asyncio.attr("wait_for"));
    parts.asyncio_timeout = keep(asyncio.attr("TimeoutError"));
    // A subclass of asyncio.Protocol, so that the loop and its SSL layer
    // treat it as the plain streaming protocol it is.
    py::object bases = py::make_tuple(asyncio.attr("Protocol"));
    PyObject* type = PyType_FromSpecWithBases(&protocol_spec, bases.ptr());
    if (type == nullptr) throw py::error_already_set();
    parts.protocol_type = type;
    py::object forget = py::reinterpret_steal<py::object>(PyCFunction_New(&forget_links_def, nullptr));
    if (!forget) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(forget);
}

}  // namespace kavu::tile_gate
