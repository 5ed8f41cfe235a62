#include "io/rate_limit.hpp"

#include "binding/http.hpp"
#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/rate_limit.hpp"
#include "core/tile_request.hpp"
#include "io/own_redis.hpp"
#include "io/redis_cache.hpp"
#include "io/redis_metrics.hpp"

namespace kavu::tile_gate {

namespace {

PyObject* script_text = nullptr;      // str, kept for the process
PyObject* script_digest = nullptr;    // hex SHA1 of it, kept for the process
PyObject* no_script_error = nullptr;  // redis.exceptions.NoScriptError, kept for the process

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

// The pipeline's replies, each a value or the error it raised alone. A
// server that lost the script answers NOSCRIPT to the EVALSHA only: the
// count is then made by EVAL, as count_request does.
bridge::Coro fused_round_trip(py::object client, py::object rate_key, py::object full_cache_key) {
    py::object digest = py::reinterpret_borrow<py::object>(script_digest);
    py::object pipe = client.attr("pipeline")(py::arg("transaction") = false);
    pipe.attr("evalsha")(digest, 1, rate_key, window_seconds());
    pipe.attr("get")(full_cache_key);
    py::list replies = co_await pipe.attr("execute")(py::arg("raise_on_error") = false);
    if (PyObject_IsInstance(replies[0].ptr(), no_script_error) == 1) {
        py::object text = py::reinterpret_borrow<py::object>(script_text);
        try {
            replies[0] = co_await client.attr("eval")(text, 1, rate_key, window_seconds());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            replies[0] = e.value();
        }
    }
    co_return replies;
}

}  // namespace

bridge::Coro count_and_read(std::string rate_key, std::string cache_key, double timeout, RedisBudget budget,
                            bool log_count_failure) {
    py::object count = py::none(), cached = py::none();
    if (!budget.admits()) co_return py::make_tuple(count, cached);
    py::object cache = names::cache();
    py::object full_cache_key = cache.attr("_make_key")(cache_key);
    py::object trip_error;
    RedisTiming timing(metrics::Op::CountAndRead);
    try {
        // Bounded in this task: wait_for would run the trip in a task of its own.
        py::object trip = fused_round_trip(names::redis_client(), py::str(rate_key), full_cache_key).release();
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
    remember_own_redis();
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
        // The bound cancels a count that outlives it; the client then drops
        // that connection, so no late reply is read by a later command.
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
