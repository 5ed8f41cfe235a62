// The fenced write is a script, sent as EVALSHA with EVAL once when the
// server does not know it (after a restart or a SCRIPT FLUSH), as the
// rate-limit count is. A tile's write goes on the module's own connection,
// with the arguments redis-py would send; a value redis-py would encode
// otherwise (neither bytes, str nor int) goes through redis_client.
#include "io/cache_fence.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/bounded_wait.hpp"
#include "core/cache_fence.hpp"
#include "core/invalidation.hpp"
#include "core/route_timeouts.hpp"
#include "io/own_redis.hpp"
#include "io/redis_cache.hpp"
#include "io/redis_metrics.hpp"
#include "io/resp_connection.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

PyObject* no_script_error = nullptr;  // redis.exceptions.NoScriptError, kept for the process

// A script's text and digest, made once and kept for the process.
struct Script {
    std::string_view source;
    PyObject* text = nullptr;
    PyObject* digest = nullptr;

    void prepare() {
        if (digest != nullptr) return;
        if (no_script_error == nullptr)
            no_script_error = py::object(py::module_::import("redis.exceptions").attr("NoScriptError")).release().ptr();
        py::str t{std::string(source)};
        py::object d = py::module_::import("hashlib").attr("sha1")(t.attr("encode")("utf-8")).attr("hexdigest")();
        text = t.release().ptr();
        digest = d.release().ptr();
    }
};

Script fenced_write{core::FENCED_WRITE_SCRIPT};
Script generation_bump{core::GENERATION_BUMP_SCRIPT};

// Milliseconds of the Unix epoch `seconds` from now.
std::int64_t deadline_ms(double seconds) {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return now + static_cast<std::int64_t>(std::ceil(seconds * 1000.0));
}

// EVALSHA, and EVAL once when the server does not know the script.
Coro run_script(py::object client, Script* script, py::int_ key_count, py::tuple keys_and_args) {
    script->prepare();
    py::object digest = py::reinterpret_borrow<py::object>(script->digest);
    try {
        py::object reply = co_await client.attr("evalsha")(digest, key_count, *keys_and_args);
        co_return reply;
    } catch (py::error_already_set& e) {
        if (!e.matches(no_script_error)) throw;
    }
    py::object text = py::reinterpret_borrow<py::object>(script->text);
    py::object reply = co_await client.attr("eval")(text, key_count, *keys_and_args);
    co_return reply;
}

// An argument as redis-py's encoder sends it: bytes as they are, str in
// UTF-8, int in decimal; nullopt for anything else.
std::optional<std::string> wire_argument(const py::handle& argument) {
    if (PyBytes_Check(argument.ptr())) return argument.cast<std::string>();
    if (PyUnicode_Check(argument.ptr())) return argument.cast<std::string>();
    if (PyLong_Check(argument.ptr()) && !PyBool_Check(argument.ptr())) return to_str(argument);
    return std::nullopt;
}

// run_script on the module's own connection.
Coro run_own_script(Script* script, int key_count, std::vector<std::string> keys_and_args) {
    script->prepare();
    auto command = [&](const char* name, PyObject* script_word) {
        RedisCommand words{name, to_str(py::handle(script_word)), std::to_string(key_count)};
        words.insert(words.end(), keys_and_args.begin(), keys_and_args.end());
        return words;
    };
    py::object reply = co_await resp_script_call(command("EVALSHA", script->digest), command("EVAL", script->text));
    co_return reply;
}

// The fenced write's script run, on the module's own connection where its
// arguments allow it.
py::object fenced_write_run(const py::tuple& keys_and_args) {
    std::vector<std::string> words;
    for (py::handle argument : keys_and_args) {
        std::optional<std::string> word = wire_argument(argument);
        if (!word) return run_script(names::redis_client(), &fenced_write, py::int_(2), keys_and_args).release();
        words.push_back(std::move(*word));
    }
    return run_own_script(&fenced_write, 2, std::move(words)).release();
}

}  // namespace

std::string layer_generation_key(const std::string& layer) {
    return core::generation_key(to_str(names::cache().attr("namespace")), layer);
}

ReadGeneration read_generation(const py::handle& reply) {
    if (reply.is_none()) return std::string(core::ABSENT_GENERATION);
    if (PyBytes_Check(reply.ptr())) return reply.cast<std::string>();
    if (PyUnicode_Check(reply.ptr())) return reply.cast<std::string>();
    return std::nullopt;  // False, or the error a pipeline gave back for it
}

py::object generation_reply(const ReadGeneration& generation) {
    if (!generation) return py::bool_(false);
    if (generation->empty()) return py::none();
    return py::bytes(*generation);
}

Coro bump_generations(std::vector<std::string> layers) {
    if (layers.empty()) co_return py::none();
    py::list keys;
    for (const std::string& layer : layers) keys.append(layer_generation_key(layer));
    py::object bumping =
        run_script(names::redis_client(), &generation_bump, py::int_(keys.size()), py::tuple(keys)).release();
    py::object replies = co_await bridge::bounded_wait(bumping, core::INVALIDATION_ROUND_TRIP_TIMEOUT);
    co_return replies;
}

Coro fenced_cache_read(py::object key, std::string layer, py::object timeout, RedisBudget budget) {
    if (!budget.admits()) co_return py::make_tuple(py::none(), py::bool_(false));
    if (!own_redis_path()) {
        py::object value = co_await budgeted_cache_get(key, timeout, budget);
        co_return py::make_tuple(value, py::bool_(false));
    }
    py::object error;
    RedisTiming timing(metrics::Op::Get);
    try {
        // One write on the module's own connection (resp_connection.hpp).
        std::vector<RedisCommand> reads;
        reads.push_back({"GET", to_str(names::cache().attr("_make_key")(key))});
        reads.push_back({"GET", layer_generation_key(layer)});
        py::object trip = resp_round_trip(std::move(reads)).release();
        const double bound = timeout.is_none() ? core::route_timeouts().tile_cache : timeout.cast<double>();
        py::list replies = co_await bridge::bounded_wait(trip, bound);
        budget.answered();
        timing.answered();
        py::object value = replies[0];
        if (PyObject_IsInstance(value.ptr(), PyExc_Exception) == 1) {
            log_warning("Cache get failed for " + to_str(key) + ": " + to_str(value));
            value = py::none();
        }
        co_return py::make_tuple(value, generation_reply(read_generation(replies[1])));
    } catch (py::error_already_set& e) {
        if (!e.matches(names::asyncio().attr("TimeoutError")) && !e.matches(PyExc_Exception)) throw;
        log_warning("Cache get failed for " + to_str(key) + ": " + to_str(e.value()));
        error = e.value();
        timing.failed(error);
    }
    budget.failed(error);
    co_return py::make_tuple(py::none(), py::bool_(false));
}

Coro fenced_cache_set(py::object key, py::object value, py::object ttl, double timeout, RedisBudget budget,
                      std::string layer, ReadGeneration generation) {
    if (!own_redis_path() || !own_cache_write()) {
        py::object stored = co_await bounded_cache_set(key, value, ttl, timeout, budget);
        co_return py::none();
    }
    // Without the generation the write could not tell a change it missed.
    if (!budget.admits() || !generation) co_return py::none();
    py::object error;
    RedisTiming timing(metrics::Op::Set);
    try {
        py::tuple keys_and_args = py::make_tuple(names::cache().attr("_make_key")(key), layer_generation_key(layer),
                                                 py::bytes(*generation), value, ttl, py::int_(deadline_ms(timeout)));
        py::object writing = fenced_write_run(keys_and_args);
        py::object reply = co_await bridge::bounded_wait(writing, timeout);
        budget.answered();
        timing.answered();
        if (py::int_(reply).cast<int>() == core::FENCED_WRITE_TOO_LATE)
            log_warning("Cache set failed for " + to_str(key) + ": " + std::string(core::FENCED_WRITE_TOO_LATE_TEXT));
    } catch (py::error_already_set& e) {
        if (!e.matches(names::asyncio().attr("TimeoutError")) && !e.matches(PyExc_Exception)) throw;
        log_warning("Cache set failed for " + to_str(key) + ": " + to_str(e.value()));
        error = e.value();
        timing.failed(error);
    }
    if (error) budget.failed(error);
    co_return py::none();
}

}  // namespace kavu::tile_gate
