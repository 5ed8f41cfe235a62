#include "rate_limit.hpp"

#include "core/rate_limit.hpp"
#include "core/tile_request.hpp"
#include "http.hpp"
#include "module_globals.hpp"
#include "names.hpp"

namespace kavu::tile_gate {

namespace {

PyObject* script_text = nullptr;    // str, kept for the process
PyObject* script_digest = nullptr;  // hex SHA1 of it, kept for the process

// EVALSHA, and EVAL once when the server does not know the script yet
// (after a restart or a SCRIPT FLUSH).
bridge::Coro count_request(py::object client, py::object key) {
    py::object window = py::int_(tiles::RATE_WINDOW_SECONDS);
    py::object digest = py::reinterpret_borrow<py::object>(script_digest);
    py::object no_script = py::module_::import("redis.exceptions").attr("NoScriptError");
    try {
        py::object count = co_await client.attr("evalsha")(digest, 1, key, window);
        co_return count;
    } catch (py::error_already_set& e) {
        if (!e.matches(no_script)) throw;
    }
    py::object text = py::reinterpret_borrow<py::object>(script_text);
    py::object count = co_await client.attr("eval")(text, 1, key, window);
    co_return count;
}

}  // namespace

void prepare_rate_limit() {
    py::str text(std::string(tiles::RATE_LIMIT_SCRIPT));
    py::object digest = py::module_::import("hashlib").attr("sha1")(text.attr("encode")("utf-8")).attr("hexdigest")();
    script_text = text.release().ptr();
    script_digest = digest.release().ptr();
}

bridge::Coro enforce_rate_limit(std::string rate_key, long limit, std::string detail, double timeout,
                                bool log_failure, bool retry_after) {
    py::object http_exception = names::HTTPException();
    try {
        // wait_for cancels a count that outlives the bound; the client then
        // drops that connection, so no late reply is read by a later command.
        py::object counting = count_request(names::redis_client(), py::str(rate_key)).release();
        py::object count = co_await names::asyncio().attr("wait_for")(counting, py::arg("timeout") = timeout);
        if (tiles::over_limit(count.cast<long long>(), limit)) {
            if (!retry_after) raise_http(429, detail);
            py::dict headers;
            headers[py::str(std::string(tiles::RETRY_AFTER_HEADER))] = tiles::retry_after_value();
            raise_http(429, detail, headers);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(http_exception) || !e.matches(PyExc_Exception)) throw;
        if (log_failure) log_warning("Rate limit check failed: " + to_str(e.value()));
    }
    co_return py::none();
}

}  // namespace kavu::tile_gate
