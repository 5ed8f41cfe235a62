/*
 * Decides whether a request may spend time on Redis and feeds the outcome of its steps to one
 * breaker shared by the whole process. A new RedisBudget ties a request's own state to that
 * breaker. Steps call admits() before they go to Redis, then answered() or failed(), and report()
 * logs the change those two produce. Python can reset the breaker through the published function.
 */
#include "io/redis_budget.hpp"

#include <chrono>
#include <string>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/function.hpp"

namespace kavu::tile_gate {

namespace {

// One per worker: the module lives as long as the process.
core::RedisBreaker& breaker() {
    static core::RedisBreaker worker_breaker;
    return worker_breaker;
}

// Seconds on the steady clock, so a change of the wall clock cannot shorten or stretch the
// cool-down.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Read when the breaker opens, so that the settings file and later changes
// count, as for the admin token.
double cooldown() {
    py::object setting = names::os().attr("environ").attr("get")(std::string(core::REDIS_COOLDOWN_SETTING));
    if (setting.is_none()) return core::REDIS_COOLDOWN_DEFAULT;
    const std::string text = to_str(setting);
    if (auto seconds = core::parse_cooldown(text)) return *seconds;
    log_warning(core::redis_cooldown_invalid_message(text));
    return core::REDIS_COOLDOWN_DEFAULT;
}

bool is_reply_error(const py::handle& error) {
    // Looked up at the first failure and then released: the reference stays for the process, so no
    // destructor touches Python at exit.
    static PyObject* response_error =
        py::object(py::module_::import("redis.exceptions").attr("ResponseError")).release().ptr();
    return PyObject_IsInstance(error.ptr(), response_error) == 1;
}

void report(core::BreakerChange change, double cooldown_seconds) {
    if (change == core::BreakerChange::Opened) log_warning(core::redis_unusable_message(cooldown_seconds));
    if (change == core::BreakerChange::Closed) log_info(std::string(core::REDIS_USABLE_AGAIN_MESSAGE));
}

void reset_redis_breaker() { breaker().reset(); }

}  // namespace

RedisBudget::RedisBudget() : state_(std::make_shared<core::RequestRedisBudget>(breaker())) {}

bool RedisBudget::admits() { return state_->admit(now()); }

void RedisBudget::answered() { report(state_->answered(), 0.0); }

void RedisBudget::failed(const py::handle& error) {
    // An error reply proves that Redis is reachable, so it takes the path of a success and no
    // cool-down is read.
    if (is_reply_error(error)) return answered();
    const double seconds = cooldown();
    report(state_->failed(now(), seconds), seconds);
}

void RedisBudget::spend() { state_->spend(); }

bool RedisBudget::spent() const { return state_->spent(); }

void define_redis_breaker(py::module_& m) {
    bridge::publish(m, "reset_redis_breaker",
                    "Use Redis again at once: the next request tries it, whether or not the cool-down has passed.",
                    &reset_redis_breaker, {});
}

}  // namespace kavu::tile_gate
