// The worker's Redis breaker and a request's Redis budget: who may try Redis
// when, and which outcomes are the changes worth one log line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/redis_breaker.hpp"

namespace kavu::tile_gate::core {
namespace {

constexpr double COOL = 1.0;

TEST(RedisBreaker, ClosedAdmitsEveryStepAndAnAnswerChangesNothing) {
    RedisBreaker b;
    for (double t : {0.0, 0.5, 100.0}) EXPECT_TRUE(b.admit(t));
    EXPECT_EQ(b.answered(), BreakerChange::None);
    EXPECT_EQ(b.state(), BreakerState::Closed);
}

TEST(RedisBreaker, AFailureOpensItOnceForTheCooldown) {
    RedisBreaker b;
    EXPECT_EQ(b.failed(10.0, COOL), BreakerChange::Opened);
    // The other steps that were in flight fail too: no second change, and
    // the cool-down is not pushed on.
    EXPECT_EQ(b.failed(10.4, COOL), BreakerChange::None);
    EXPECT_EQ(b.state(), BreakerState::Open);
    EXPECT_FALSE(b.admit(10.0));
    EXPECT_FALSE(b.admit(10.999));
    EXPECT_TRUE(b.admit(11.0));  // the probe
    EXPECT_EQ(b.state(), BreakerState::HalfOpen);
}

TEST(RedisBreaker, OnlyOneProbeAtATimeAndItsAnswerClosesIt) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    ASSERT_TRUE(b.admit(1.5));
    EXPECT_FALSE(b.admit(1.6));  // the probe is out
    EXPECT_FALSE(b.admit(2.4));
    EXPECT_EQ(b.answered(), BreakerChange::Closed);
    EXPECT_EQ(b.state(), BreakerState::Closed);
    EXPECT_TRUE(b.admit(2.5));
    EXPECT_TRUE(b.admit(2.5));
}

TEST(RedisBreaker, AFailedProbeOpensItAgainWithoutAChange) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    ASSERT_TRUE(b.admit(1.0));
    EXPECT_EQ(b.failed(2.0, COOL), BreakerChange::None);  // still unusable: nothing new to say
    EXPECT_EQ(b.state(), BreakerState::Open);
    EXPECT_FALSE(b.admit(2.9));  // the cool-down runs from the probe's failure
    EXPECT_TRUE(b.admit(3.0));
}

TEST(RedisBreaker, AProbeWithoutOutcomeIsReplacedAfterAnotherCooldown) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    ASSERT_TRUE(b.admit(1.0));  // its request is cancelled: no outcome ever comes
    EXPECT_FALSE(b.admit(1.9));
    EXPECT_TRUE(b.admit(2.0));
    EXPECT_FALSE(b.admit(2.1));
}

TEST(RedisBreaker, AStragglersAnswerWhileOpenDoesNotCloseIt) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    EXPECT_EQ(b.answered(), BreakerChange::None);
    EXPECT_EQ(b.state(), BreakerState::Open);
    EXPECT_FALSE(b.admit(0.5));
}

TEST(RedisBreaker, ACooldownOfZeroLeavesOnlyTheRequestBudget) {
    RedisBreaker b;
    b.failed(5.0, 0.0);
    EXPECT_TRUE(b.admit(5.0));
    EXPECT_TRUE(b.admit(5.0));  // every request tries Redis again
}

TEST(RedisBreaker, ResetClosesIt) {
    RedisBreaker b;
    b.failed(0.0, 60.0);
    b.reset();
    EXPECT_EQ(b.state(), BreakerState::Closed);
    EXPECT_TRUE(b.admit(0.1));
    EXPECT_EQ(b.failed(0.2, COOL), BreakerChange::Opened);
}

TEST(RequestRedisBudget, AFailedStepSpendsTheRestOfTheRequest) {
    RedisBreaker b;
    RequestRedisBudget first(b), other(b);
    ASSERT_TRUE(first.admit(0.0));
    ASSERT_TRUE(other.admit(0.0));
    EXPECT_EQ(first.failed(1.0, COOL), BreakerChange::Opened);
    EXPECT_FALSE(first.admit(5.0));  // long after the cool-down: still not this request
    EXPECT_TRUE(first.spent());
    // The other request was in flight: its own step still ends (its
    // failure changes nothing), and a fresh request probes after the cool-down.
    EXPECT_EQ(other.failed(1.0, COOL), BreakerChange::None);
    RequestRedisBudget later(b);
    EXPECT_TRUE(later.admit(2.0));
}

TEST(RequestRedisBudget, ARequestRefusedOnceStaysOffRedis) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    RequestRedisBudget r(b);
    EXPECT_FALSE(r.admit(0.99));
    // The cool-down ends during the request: it does not turn into the probe
    // half-way, which would cost it a bound after all.
    EXPECT_FALSE(r.admit(1.01));
    RequestRedisBudget next(b);
    EXPECT_TRUE(next.admit(1.02));
}

TEST(RequestRedisBudget, TheProbesAnswerLetsTheRestOfItsRequestUseRedis) {
    RedisBreaker b;
    b.failed(0.0, COOL);
    RequestRedisBudget probe(b);
    ASSERT_TRUE(probe.admit(1.0));
    EXPECT_EQ(probe.answered(), BreakerChange::Closed);
    EXPECT_TRUE(probe.admit(1.1));  // its cache write after the database
    EXPECT_FALSE(probe.spent());
}

TEST(RequestRedisBudget, SpendSkipsRedisWithoutTouchingTheBreaker) {
    RedisBreaker b;
    RequestRedisBudget r(b);
    r.spend();
    EXPECT_FALSE(r.admit(0.0));
    EXPECT_EQ(b.state(), BreakerState::Closed);
}

struct CooldownCase {
    std::string text;
    std::optional<double> seconds;
};

class Cooldown : public ::testing::TestWithParam<CooldownCase> {};

TEST_P(Cooldown, ReadsSecondsAtOrAboveZero) { EXPECT_EQ(parse_cooldown(GetParam().text), GetParam().seconds); }

INSTANTIATE_TEST_SUITE_P(Settings, Cooldown,
                         ::testing::Values(CooldownCase{"1", 1.0}, CooldownCase{" 0.25 ", 0.25}, CooldownCase{"0", 0.0},
                                           CooldownCase{"2e-1", 0.2}, CooldownCase{"", std::nullopt},
                                           CooldownCase{"-1", std::nullopt}, CooldownCase{"1s", std::nullopt},
                                           CooldownCase{"nan", std::nullopt}, CooldownCase{"inf", std::nullopt},
                                           CooldownCase{"one", std::nullopt}));

TEST(RedisBreakerTexts, SayWhatRequestsDoMeanwhile) {
    EXPECT_EQ(redis_unusable_message(1.0),
              "Redis does not answer: tile cache reads are misses, writes are dropped and rate limits let requests "
              "through; one request tries it again every 1.0 s until it answers");
    EXPECT_EQ(redis_cooldown_invalid_message("soon"),
              "TILE_REDIS_COOLDOWN must be a number of seconds >= 0, not 'soon': using 1.0");
}

}  // namespace
}  // namespace kavu::tile_gate::core
