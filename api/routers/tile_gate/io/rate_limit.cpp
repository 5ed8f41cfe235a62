#include "io/rate_limit.hpp"

#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/rate_limit.hpp"
#include "core/tile_request.hpp"
#include "io/cache_fence.hpp"
#include "io/own_redis.hpp"
#include "io/redis_cache.hpp"
#include "io/redis_metrics.hpp"
#include "io/resp_connection.hpp"

namespace kavu::tile_gate {

namespace {

PyObject* script_text = nullptr;      // str, kept for the process
PyObject* script_digest = nullptr;    // hex SHA1 of it, kept for the process
PyObject* no_script_error = nullptr;  // redis.exceptions.NoScriptError, kept for the process

py::object window_seconds() { return py::int_(core::RATE_WINDOW_SECONDS); }

std::string utf8(const py::handle& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// The counting script's commands on the module's own connection, with the
// arguments redis-py sends for evalsha(digest, 1, key, window) and
// eval(text, 1, key, window).
RedisCommand evalsha_command(const std::string& rate_key) {
    return {"EVALSHA", utf8(script_digest), "1", rate_key, std::to_string(core::RATE_WINDOW_SECONDS)};
}
RedisCommand eval_command(const std::string& rate_key) {
    return {"EVAL", utf8(script_text), "1", rate_key, std::to_string(core::RATE_WINDOW_SECONDS)};
}

bool is_no_script(const py::handle& reply) { return PyObject_IsInstance(reply.ptr(), no_script_error) == 1; }

// EVALSHA, and EVAL once when the server does not know the script yet
// (after a restart or a SCRIPT FLUSH): on the module's own connection, or
// through a host's own client.
bridge::Coro count_request(py::object client, py::object key) {
    if (own_redis_path()) {
        const std::string rate_key = utf8(key);
        py::object count = co_await resp_script_call(evalsha_command(rate_key), eval_command(rate_key));
        co_return count;
    }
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

// The pipeline's replies on the module's own connection: the count, then
// a GET of each of `read_keys`, in one write; each reply a value or the
// error the server answered. A server that lost the script answers
// NOSCRIPT to the EVALSHA only: the count is then made by EVAL, as
// count_request does.
bridge::Coro fused_round_trip(std::string rate_key, std::vector<std::string> read_keys) {
    std::vector<RedisCommand> commands(1, evalsha_command(rate_key));
    for (std::string& key : read_keys) commands.push_back({"GET", std::move(key)});
    py::list replies = co_await resp_round_trip(std::move(commands));
    if (is_no_script(replies[0])) {
        try {
            std::vector<RedisCommand> evaluating(1, eval_command(rate_key));
            py::list evaluated = co_await resp_round_trip(std::move(evaluating));
            replies[0] = evaluated[0];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            replies[0] = e.value();
        }
    }
    co_return replies;
}

}  // namespace

bridge::Coro count_and_read(std::string rate_key, std::string cache_key, double timeout, RedisBudget budget,
                            bool log_count_failure, std::string generation_key) {
    py::object count = py::none(), cached = py::none(), generation = py::bool_(false);
    if (!budget.admits()) co_return py::make_tuple(count, cached, generation);
    py::object cache = names::cache();
    py::object full_cache_key = cache.attr("_make_key")(cache_key);
    py::object trip_error;
    RedisTiming timing(metrics::Op::CountAndRead);
    try {
        // Bounded in this task: wait_for would run the trip in a task of its own.
        std::vector<std::string> read_keys(1, utf8(full_cache_key));
        // The layer's generation, read before any database work of a miss (cache_fence.hpp).
        if (!generation_key.empty()) read_keys.push_back(generation_key);
        py::object trip = fused_round_trip(rate_key, std::move(read_keys)).release();
        py::list replies = co_await bridge::bounded_wait(trip, timeout);
        budget.answered();
        timing.answered();
        if (PyObject_IsInstance(replies[0].ptr(), PyExc_Exception) == 1) {
            if (log_count_failure) log_warning("Rate limit check failed: " + to_str(replies[0]));
        } else
            count = replies[0];
        if (PyObject_IsInstance(replies[1].ptr(), PyExc_Exception) == 1)
            log_warning("Cache get failed for " + cache_key + ": " + to_str(replies[1]));
        else
            cached = replies[1];
        if (!generation_key.empty()) generation = generation_reply(read_generation(replies[2]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (log_count_failure) log_warning("Rate limit check failed: " + to_str(e.value()));
        trip_error = e.value();
        timing.failed(trip_error);
    }
    // A failed or cut-off round trip is the count's failure, as in the steps
    // one by one: the rest of the request then skips Redis. Only after an
    // error reply (Redis answered) does the read get its own attempt.
    if (trip_error) {
        budget.failed(trip_error);
        if (!budget.spent()) cached = co_await budgeted_cache_get(py::str(cache_key), py::float_(timeout), budget);
    }
    co_return py::make_tuple(count, cached, generation);
}

void refuse_over_limit(const py::object& count, long limit, const std::string& detail, bool retry_after) {
    if (count.is_none() || !core::over_limit(count.cast<long long>(), limit)) return;
    if (!retry_after) raise_http(429, detail);
    py::dict headers;
    headers[py::str(std::string(core::RETRY_AFTER_HEADER))] = core::retry_after_value();
    raise_http(429, detail, headers);
}

void prepare_rate_limit() {
    remember_own_redis();
    prepare_resp_connection();
    py::str text(std::string(core::RATE_LIMIT_SCRIPT));
    py::object digest = py::module_::import("hashlib").attr("sha1")(text.attr("encode")("utf-8")).attr("hexdigest")();
    script_text = text.release().ptr();
    script_digest = digest.release().ptr();
    // Looked up once: importing a module by name on every count costs a
    // dictionary walk through sys.modules and the package's attributes.
    no_script_error = py::object(py::module_::import("redis.exceptions").attr("NoScriptError")).release().ptr();
}

bridge::Coro enforce_rate_limit(std::string rate_key, long limit, std::string detail, double timeout,
                                RedisBudget budget, bool log_failure, bool retry_after) {
    if (!budget.admits()) co_return py::none();
    py::object http_exception = names::HTTPException();
    RedisTiming timing(metrics::Op::Count);
    try {
        // The bound cancels a count that outlives it: the module's own
        // connection drops its late reply when it comes, a host's client
        // drops that connection; no later command reads it.
        py::object counting = count_request(names::redis_client(), py::str(rate_key)).release();
        py::object count = co_await bridge::bounded_wait(counting, timeout);
        budget.answered();
        timing.answered();
        refuse_over_limit(count, limit, detail, retry_after);
    } catch (py::error_already_set& e) {
        if (e.matches(http_exception) || !e.matches(PyExc_Exception)) throw;
        if (log_failure) log_warning("Rate limit check failed: " + to_str(e.value()));
        budget.failed(e.value());
        timing.failed(e.value());
    }
    co_return py::none();
}

}  // namespace kavu::tile_gate
