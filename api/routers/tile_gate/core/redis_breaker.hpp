// One time budget per request for Redis, and a worker-wide breaker.
//
// A Redis that stalls (a paused or overloaded server, a lost network) costs
// each round trip its route's full bound. Without memory, a request paid it
// once per step (count, read, write), and every following request paid it
// again. Two rules keep a stalled Redis to one bound per request:
//
//  * Per request (RequestRedisBudget): once a step of the request got no
//    answer, its remaining steps skip Redis -- a read is a miss, a write is
//    dropped, a count lets the request through.
//  * Per worker (RedisBreaker): a step that got no answer opens the breaker;
//    while it is open, requests skip Redis altogether. Once the cool-down
//    has passed, the next step to ask is let through as the probe
//    (half-open); its answer closes the breaker, its failure opens it for
//    another cool-down. A probe whose outcome never comes (its request was
//    cancelled) is replaced by the next asker after another cool-down.
//
// "No answer" means a time-out or a broken connection. A reply that is an
// error (a full server refusing a write, an unknown script) is an answer:
// the server is there and quick, and the step's own failure path applies.
//
// Times are seconds on a monotonic clock, given by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavu::tile_gate::core {

enum class BreakerState { Closed, Open, HalfOpen };

// What an outcome changed, for the caller's one log line per change.
enum class BreakerChange { None, Opened, Closed };

class RedisBreaker {
public:
    // May a Redis step be tried at `now`?
    bool admit(double now);
    // The step got Redis's answer in time.
    BreakerChange answered();
    // The step got no answer; an opened breaker stays open `cooldown` seconds.
    BreakerChange failed(double now, double cooldown);
    // Back to closed at once.
    void reset();

    BreakerState state() const { return state_; }

private:
    BreakerState state_ = BreakerState::Closed;
    double since_ = 0.0;     // when it opened, or when the probe was let through
    double cooldown_ = 0.0;  // of the current opening
};

// One request's use of Redis, beside the worker's breaker.
class RequestRedisBudget {
public:
    explicit RequestRedisBudget(RedisBreaker& breaker) : breaker_(&breaker) {}

    // May the request's next step go to Redis? Once refused, always refused.
    bool admit(double now);
    BreakerChange answered() { return breaker_->answered(); }
    BreakerChange failed(double now, double cooldown);
    // Skip Redis from here on (the request found it unusable elsewhere).
    void spend() { spent_ = true; }
    bool spent() const { return spent_; }

private:
    RedisBreaker* breaker_;
    bool spent_ = false;
};

// The cool-down setting: seconds a worker skips Redis after it stopped
// answering, before one request probes it again.
inline constexpr std::string_view REDIS_COOLDOWN_SETTING = "TILE_REDIS_COOLDOWN";
inline constexpr double REDIS_COOLDOWN_DEFAULT = 1.0;

// The setting's value: a finite number of seconds >= 0; nullopt for anything
// else (the caller then uses the default and says so).
std::optional<double> parse_cooldown(std::string_view text);

// The log lines of the two changes (warning, info).
std::string redis_unusable_message(double cooldown);
inline constexpr std::string_view REDIS_USABLE_AGAIN_MESSAGE =
    "Redis answers again: tile cache and rate limits are back in use";
// A setting that is not a number of seconds (warning).
std::string redis_cooldown_invalid_message(std::string_view text);

}  // namespace kavu::tile_gate::core
