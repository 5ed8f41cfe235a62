#include "rate_limit.hpp"

#include <exception>

#include "bridge/bounded_wait.hpp"
#include "core/rate_limit.hpp"
#include "core/tile_request.hpp"
#include "http.hpp"
#include "module_globals.hpp"
#include "names.hpp"

namespace kavu::tile_gate {

namespace {

PyObject* script_text = nullptr;      // str, kept for the process
PyObject* script_digest = nullptr;    // hex SHA1 of it, kept for the process
PyObject* no_script_error = nullptr;  // redis.exceptions.NoScriptError, kept for the process

// The module's own Redis objects as the start-up made them.
PyObject* own_client = nullptr;
PyObject* own_cache = nullptr;
PyObject* own_cache_get = nullptr;

py::object window_seconds() { return py::int_(core::RATE_WINDOW_SECONDS); }

// EVALSHA, and EVAL once when the server does not know the script yet
// (after a restart or a SCRIPT FLUSH).
bridge::Coro count_request(py::object client, py::object key) {
    py::object window = window_seconds();
    py::object digest = py::reinterpret_borrow<py::object>(script_digest);
    try {
        py::object count = co_await client.attr("evalsha")(digest, 1, key, window);
        co_return count;
    } catch (py::error_already_set& e) {
        if (!e.matches(no_script_error)) throw;
    }
    py::object text = py::reinterpret_borrow<py::object>(script_text);
    py::object count = co_await client.attr("eval")(text, 1, key, window);
    co_return count;
}

// One pipeline of every member's counting script and GET; `members` holds
// (rate key, full cache key) pairs, and the replies come back per member
// as [count, value], each a value or the error it raised alone. A server
// that lost the script answers NOSCRIPT to the EVALSHA only: that count is
// then made by EVAL, as count_request does.
bridge::Coro pipelined_round_trip(py::object client, py::list members) {
    py::object digest = py::reinterpret_borrow<py::object>(script_digest);
    py::object pipe = client.attr("pipeline")(py::arg("transaction") = false);
    for (py::handle member : members) {
        pipe.attr("evalsha")(digest, 1, member[py::int_(0)], window_seconds());
        pipe.attr("get")(member[py::int_(1)]);
    }
    py::list replies = co_await pipe.attr("execute")(py::arg("raise_on_error") = false);
    py::list per_member;
    for (std::size_t i = 0; i < members.size(); ++i) {
        py::list pair;
        pair.append(replies[2 * i]);
        pair.append(replies[2 * i + 1]);
        per_member.append(pair);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        py::list pair = per_member[i];
        if (PyObject_IsInstance(pair[0].ptr(), no_script_error) != 1) continue;
        py::object text = py::reinterpret_borrow<py::object>(script_text);
        try {
            py::object count = co_await client.attr("eval")(text, 1, members[i][py::int_(0)], window_seconds());
            pair[0] = count;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            pair[0] = e.value();
        }
    }
    co_return per_member;
}

// Concurrent requests share one round trip. The first request of an event
// loop turn opens a batch and starts its task; the requests that reach
// count_and_read before that task first runs (the same turn) join it. The
// task then sends one pipeline for all of them and hands each member its
// two replies through the member's own future, so a member that is
// cancelled, or gives up at its bound, leaves the others to their answers.
// The batch's own bound is the members' bound: a stalled server does not
// hold a pooled connection longer than it held any member.
//
// One batch is open at a time, on one loop, for one client and one bound;
// a request that does not match it makes its round trip alone.
struct Batch {
    PyObject* list = nullptr;  // [loop, client, timeout, [(rate key, full cache key, future), ...]]
};
Batch open_batch;                 // the batch whose task has not run yet
PyObject* batch_tasks = nullptr;  // set of the running batch tasks, kept until each is done

enum BatchField { LOOP = 0, CLIENT = 1, TIMEOUT = 2, MEMBERS = 3 };

void close_batch(const py::handle& batch) {
    if (open_batch.list != batch.ptr()) return;
    open_batch.list = nullptr;
    Py_DECREF(batch.ptr());
}

void settle(const py::object& future, const py::object& replies, const py::object& error) {
    if (future.attr("done")().cast<bool>()) return;
    if (!error.is_none())
        future.attr("set_exception")(error);
    else
        future.attr("set_result")(replies);
}

bridge::Coro run_batch(py::list batch) {
    close_batch(batch);
    py::list members, futures;
    for (py::handle member : py::list(batch[MEMBERS])) {
        py::object future = member[py::int_(2)];
        if (future.attr("done")().cast<bool>()) continue;  // cancelled before the send: not counted
        members.append(py::make_tuple(member[py::int_(0)], member[py::int_(1)]));
        futures.append(future);
    }
    if (members.empty()) co_return py::none();
    py::object error = py::none();
    std::exception_ptr stopped;  // a cancellation of the batch (the loop is going down)
    py::list replies;
    try {
        py::object trip = pipelined_round_trip(batch[CLIENT], members).release();
        py::list got = co_await bridge::bounded_wait(trip, batch[TIMEOUT].cast<double>());
        replies = got;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception))
            error = e.value();
        else
            stopped = std::current_exception();
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        py::object future = futures[i];
        if (stopped)
            future.attr("cancel")();  // the members go down with it
        else
            settle(future, error.is_none() ? py::object(replies[i]) : py::object(py::none()), error);
    }
    if (stopped) std::rethrow_exception(stopped);
    co_return py::none();
}

// The future through which this request gets its replies from the open
// batch (a new one when none is open), or None when it must go alone.
py::object join_batch(const py::object& client, const py::object& rate_key, const py::object& full_cache_key,
                      double timeout) {
    py::object loop = names::asyncio().attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    py::tuple member = py::make_tuple(rate_key, full_cache_key, future);
    // No Python code runs between the look at the open batch and its change.
    if (open_batch.list != nullptr) {
        py::list batch = py::reinterpret_borrow<py::list>(open_batch.list);
        if (batch[LOOP].ptr() == loop.ptr()) {
            if (batch[CLIENT].ptr() != client.ptr() || batch[TIMEOUT].cast<double>() != timeout) return py::none();
            py::list(batch[MEMBERS]).append(member);
            return future;
        }
        // Another loop's batch: it goes out on that loop's next turn, unless
        // the loop was closed first.
        py::object other = batch[LOOP];
        if (!other.attr("is_closed")().cast<bool>()) return py::none();
        close_batch(batch);
        if (open_batch.list != nullptr) return py::none();
    }
    py::list members;
    members.append(member);
    py::list batch;
    batch.append(loop);
    batch.append(client);
    batch.append(py::float_(timeout));
    batch.append(members);
    open_batch.list = batch.inc_ref().ptr();
    try {
        py::object task = loop.attr("create_task")(run_batch(batch).release());
        py::handle tasks(batch_tasks);
        tasks.attr("add")(task);
        task.attr("add_done_callback")(tasks.attr("discard"));
    } catch (...) {
        close_batch(batch);
        throw;
    }
    return future;
}

// The replies of one request, [count, value], through the open batch or
// alone.
bridge::Coro batched_round_trip(py::object client, py::object rate_key, py::object full_cache_key, double timeout) {
    py::object future = join_batch(client, rate_key, full_cache_key, timeout);
    if (future.is_none()) {
        py::list members;
        members.append(py::make_tuple(rate_key, full_cache_key));
        py::list replies = co_await pipelined_round_trip(client, members);
        py::object alone = replies[0];
        co_return alone;
    }
    py::object replies = co_await future;
    co_return replies;
}

}  // namespace

bool own_redis_path() {
    py::module_ m = module();
    py::object client = m.attr("redis_client");
    py::object cache = m.attr("cache");
    return client.ptr() == own_client && cache.ptr() == own_cache && m.attr("safe_cache_get").ptr() == own_cache_get &&
           cache.attr("redis").ptr() == own_client;
}

bridge::Coro count_and_read(std::string rate_key, std::string cache_key, double timeout, bool log_count_failure) {
    py::object cache = names::cache();
    py::object full_cache_key = cache.attr("_make_key")(cache_key);
    py::object count = py::none(), cached = py::none();
    bool trip_failed = false;
    try {
        // Bounded in this task: wait_for would run the trip in a task of its own.
        py::object trip =
            batched_round_trip(names::redis_client(), py::str(rate_key), full_cache_key, timeout).release();
        py::list replies = co_await bridge::bounded_wait(trip, timeout);
        if (PyObject_IsInstance(replies[0].ptr(), PyExc_Exception) == 1) {
            if (log_count_failure) log_warning("Rate limit check failed: " + to_str(replies[0]));
        } else
            count = replies[0];
        if (PyObject_IsInstance(replies[1].ptr(), PyExc_Exception) == 1)
            log_warning("Cache get failed for " + cache_key + ": " + to_str(replies[1]));
        else
            cached = replies[1];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (log_count_failure) log_warning("Rate limit check failed: " + to_str(e.value()));
        trip_failed = true;
    }
    // A failed or cut-off round trip is the count's failure; the read then
    // gets its own attempt and bound, as in the steps one by one: a server
    // that holds writes (CLIENT PAUSE WRITE) also held the read queued
    // behind the count, and would answer it alone.
    if (trip_failed) cached = co_await names::safe_cache_get()(py::str(cache_key));
    co_return py::make_tuple(count, cached);
}

void refuse_over_limit(const py::object& count, long limit, const std::string& detail, bool retry_after) {
    if (count.is_none() || !core::over_limit(count.cast<long long>(), limit)) return;
    if (!retry_after) raise_http(429, detail);
    py::dict headers;
    headers[py::str(std::string(core::RETRY_AFTER_HEADER))] = core::retry_after_value();
    raise_http(429, detail, headers);
}

void prepare_rate_limit() {
    py::module_ m = module();
    own_client = m.attr("redis_client").ptr();
    own_cache = m.attr("cache").ptr();
    own_cache_get = m.attr("safe_cache_get").ptr();
    Py_INCREF(own_client);
    Py_INCREF(own_cache);
    Py_INCREF(own_cache_get);
    py::str text(std::string(core::RATE_LIMIT_SCRIPT));
    py::object digest = py::module_::import("hashlib").attr("sha1")(text.attr("encode")("utf-8")).attr("hexdigest")();
    script_text = text.release().ptr();
    script_digest = digest.release().ptr();
    // Looked up once: importing a module by name on every count costs a
    // dictionary walk through sys.modules and the package's attributes.
    no_script_error = py::object(py::module_::import("redis.exceptions").attr("NoScriptError")).release().ptr();
    if (batch_tasks == nullptr) batch_tasks = py::set().release().ptr();
}

bridge::Coro enforce_rate_limit(std::string rate_key, long limit, std::string detail, double timeout, bool log_failure,
                                bool retry_after) {
    py::object http_exception = names::HTTPException();
    try {
        // wait_for cancels a count that outlives the bound; the client then
        // drops that connection, so no late reply is read by a later command.
        py::object counting = count_request(names::redis_client(), py::str(rate_key)).release();
        py::object count = co_await names::asyncio().attr("wait_for")(counting, py::arg("timeout") = timeout);
        refuse_over_limit(count, limit, detail, retry_after);
    } catch (py::error_already_set& e) {
        if (e.matches(http_exception) || !e.matches(PyExc_Exception)) throw;
        if (log_failure) log_warning("Rate limit check failed: " + to_str(e.value()));
    }
    co_return py::none();
}

}  // namespace kavu::tile_gate
