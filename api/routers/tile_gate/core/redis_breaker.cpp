/*
 * Stops requests from waiting on a Redis that does not answer. A failure opens the breaker, steps
 * are refused until the cool-down has passed, then one step probes: its answer closes the breaker,
 * its failure opens it again. RequestRedisBudget adds a per-request memory on top of the shared
 * breaker, and the cool-down comes from a setting parsed here.
 */
#include "core/redis_breaker.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "pytext/pytext.hpp"

namespace kavu::tile_gate::core {

bool RedisBreaker::admit(double now) {
    switch (state_) {
        case BreakerState::Closed:
            return true;
        case BreakerState::Open:
        case BreakerState::HalfOpen:
            // Open: the cool-down is over, this step probes. Half-open: the
            // probe's outcome is overdue, this step probes instead.
            if (now - since_ < cooldown_) return false;
            state_ = BreakerState::HalfOpen;
            // Restarting the clock keeps others out while the probe runs. Opened at 100 with a
            // cool-down of 5, the breaker refuses at 104, probes at 105, refuses at 107 and probes
            // again at 110 if no outcome has come.
            since_ = now;
            return true;
    }
    return true;
}

BreakerChange RedisBreaker::answered() {
    // An answer that comes while the breaker is open belongs to a step that
    // started before it opened: the probe decides, not a straggler.
    if (state_ != BreakerState::HalfOpen) return BreakerChange::None;
    state_ = BreakerState::Closed;
    return BreakerChange::Closed;
}

BreakerChange RedisBreaker::failed(double now, double cooldown) {
    const BreakerState before = state_;
    if (before == BreakerState::Open) return BreakerChange::None;  // a straggler: the cool-down runs on
    state_ = BreakerState::Open;
    since_ = now;
    cooldown_ = cooldown;
    // A failed probe reports no change, so a long outage counts as one opening.
    return before == BreakerState::Closed ? BreakerChange::Opened : BreakerChange::None;
}

void RedisBreaker::reset() {
    state_ = BreakerState::Closed;
    since_ = cooldown_ = 0.0;
}

bool RequestRedisBudget::admit(double now) {
    // Checking spent_ first keeps a request that was refused or failed once from taking the probe
    // later.
    if (!spent_ && !breaker_->admit(now)) spent_ = true;
    return !spent_;
}

BreakerChange RequestRedisBudget::failed(double now, double cooldown) {
    spent_ = true;
    return breaker_->failed(now, cooldown);
}

std::optional<double> parse_cooldown(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    const std::string owned(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(owned.c_str(), &end);
    // Rejects trailing text such as "5s", overflow such as 1e999, and inf or nan, which strtod
    // itself accepts; 0 is allowed.
    if (errno != 0 || end != owned.c_str() + owned.size() || !std::isfinite(value) || value < 0.0) return std::nullopt;
    return value;
}

std::string redis_unusable_message(double cooldown) {
    return "Redis does not answer: tile cache reads are misses, writes are dropped and rate limits let requests "
           "through; one request tries it again every " +
           pytext::float_repr(cooldown) + " s until it answers";
}

std::string redis_cooldown_invalid_message(std::string_view text) {
    return std::string(REDIS_COOLDOWN_SETTING) + " must be a number of seconds >= 0, not '" + std::string(text) +
           "': using " + pytext::float_repr(REDIS_COOLDOWN_DEFAULT);
}

}  // namespace kavu::tile_gate::core
