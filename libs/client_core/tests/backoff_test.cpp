/*
 * Checks the retry delay rule: the base doubles with each attempt up to a maximum, and a random
 * draw then picks a point between half of that value and all of it. delay_for takes the draw as an
 * argument, so most tests can state exact results, while those on Backoff use its own random
 * source and check ranges. Backoff adds the attempt counter, which moves on with each delay and is
 * set back to 0 by its user. Huge attempts and bases are included because they must saturate
 * instead of wrapping round.
 */
#include "client_core/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace std::chrono_literals;
using client_core::Backoff;
using client_core::Duration;
using client_core::backoff::delay_for;

namespace {

// The largest counter value, used to show that neither the exponent nor the counter overflows.
constexpr std::uint32_t kMaxAttempt = std::numeric_limits<std::uint32_t>::max();

// The un-jittered, capped delay the rule starts from.
Duration capped(Duration base, Duration max, std::uint32_t attempt) {
    // A separate statement of the rule to test against. For 500 ms, 30 s and attempt 6 the
    // doubling gives 32 s, which is cut to 30 s.
    Duration d = base;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(attempt, 20); ++i) {
        // Tested before doubling, since overflow of a signed count is undefined; the product is
        // treated as the largest duration and then capped.
        if (d > Duration::max() / 2) return std::min(Duration::max(), max);
        d *= 2;
    }
    return std::min(d, max);
}

TEST(Backoff, DelayLiesBetweenHalfTheCapAndTheCapForEveryDraw) {
    struct Bounds {
        Duration base, max;
    };
    // Besides ordinary bounds there are tiny and odd ones, where halving whole nanoseconds loses a
    // remainder: half of 1 ns is 0.
    const Bounds bounds[] = {{500ms, 30s}, {1s, 10s},
                             {1s, 30s},    {1ns, 1ns},
                             {3ns, 1h},    {Duration(1'234'567'891), Duration(98'765'432'109)}};
    // A fixed seed makes a failing draw repeatable.
    std::mt19937_64 random(42);
    for (const auto& [base, max] : bounds) {
        // 19, 20 and 21 lie around the point where the exponent stops growing.
        for (std::uint32_t attempt : {0u, 1u, 2u, 5u, 6u, 19u, 20u, 21u, 1000u, kMaxAttempt}) {
            const Duration c = capped(base, max, attempt);
            for (int i = 0; i < 2000; ++i) {
                // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2
                // to the power -53, which gives a value from 0 up to but not including 1.
                const double u = static_cast<double>(random() >> 11) * 0x1p-53;
                const Duration delay = delay_for(base, max, attempt, u);
                ASSERT_GE(delay, c / 2) << base.count() << " " << attempt << " u=" << u;
                // Below c before rounding; the jitter rounded to the nearest nanosecond can
                // reach it.
                ASSERT_LE(delay, c) << base.count() << " " << attempt << " u=" << u;
            }
        }
    }
}

TEST(Backoff, WorkedRangesOfTheGatewayAndVoiceBounds) {
    struct Row {
        Duration base, max;
        std::uint32_t attempt;
        Duration low, high;  // [low, high)
    };
    // From 500 ms, attempt 5 gives 16 s and so 8 to 16 s; attempt 6 would give 32 s, is capped at
    // 30 s and gives 15 to 30 s, as does attempt 40.
    const Row rows[] = {
        {500ms, 30s, 0, 250ms, 500ms}, {500ms, 30s, 1, 500ms, 1s}, {500ms, 30s, 2, 1s, 2s},
        {500ms, 30s, 3, 2s, 4s},       {500ms, 30s, 4, 4s, 8s},    {500ms, 30s, 5, 8s, 16s},
        {500ms, 30s, 6, 15s, 30s},     {500ms, 30s, 40, 15s, 30s}, {1s, 10s, 0, 500ms, 1s},
        {1s, 10s, 1, 1s, 2s},          {1s, 10s, 2, 2s, 4s},       {1s, 10s, 3, 4s, 8s},
        {1s, 10s, 4, 5s, 10s},         {1s, 10s, 9, 5s, 10s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.base.count() << "/" << row.attempt);
        EXPECT_EQ(delay_for(row.base, row.max, row.attempt, 0.0), row.low);
        EXPECT_EQ(delay_for(row.base, row.max, row.attempt, 1.0), row.high);
        // The largest double below 1 may still round up to the upper bound, so equality is
        // allowed.
        EXPECT_LE(delay_for(row.base, row.max, row.attempt, std::nextafter(1.0, 0.0)), row.high);
    }
}

TEST(Backoff, DrawIsClampedAndJitterRoundsToTheNearestNanosecond) {
    struct Row {
        double u;
        Duration base;
        Duration expected;
    };
    // A draw below 0 or not a number counts as 0, and one above 1 counts as 1. In the plain case
    // of 0.5 and 500 ms, the fixed half is 250 ms and the jitter is half of another 250 ms,
    // together 375 ms.
    const Row rows[] = {
        {0.0, 500ms, 250ms},
        {-3.5, 500ms, 250ms},
        {-0.0, 500ms, 250ms},
        {std::numeric_limits<double>::quiet_NaN(), 500ms, 250ms},
        {1.0, 500ms, 500ms},
        {7.0, 500ms, 500ms},
        {std::numeric_limits<double>::infinity(), 500ms, 500ms},
        {0.5, 500ms, 375ms},
        {0.25, 1s, 625ms},
        // 0.25 * 3e-9 s is 0.75 ns: rounds up to 1 over a half of 1 ns.
        {0.5, 3ns, 2ns},
        // 0.1 * 0.5 * 1 s is the double just above 0.05 s: exactly 50 ms after rounding.
        {0.1, 1s, 550ms},
        // An odd number of seconds halves to whole seconds plus 500 ms.
        {0.0, 3s, 1500ms},
        {0.0, Duration(3'000'000'001), Duration(1'500'000'000)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "u=" << row.u << " base=" << row.base.count());
        // Attempt 0 with a maximum of an hour switches off doubling and capping, leaving the
        // jitter arithmetic alone.
        EXPECT_EQ(delay_for(row.base, 1h, 0, row.u), row.expected);
    }
}

// With no effective cap, attempts 20, 25 and the largest one all use 2 to the power 20. The draw
// of 0 halves that, which is why the largest attempt then equals attempt 19 with a draw of 1.
TEST(Backoff, ExponentStopsGrowingAtTwenty) {
    const Duration huge_max = Duration::max();
    EXPECT_EQ(delay_for(1ms, huge_max, 25, 1.0), delay_for(1ms, huge_max, 20, 1.0));
    EXPECT_EQ(delay_for(1ms, huge_max, 20, 1.0), 1ms * (1 << 20));
    EXPECT_EQ(delay_for(1ms, huge_max, kMaxAttempt, 0.0), 1ms * (1 << 19));
    EXPECT_EQ(delay_for(1ms, huge_max, 19, 1.0), 1ms * (1 << 19));
}

TEST(Backoff, OverflowingBaseSaturatesAndIsCapped) {
    const Duration base = Duration::max() / 1000;  // times 2^20 does not fit
    for (double u : {0.0, 0.3, 0.999}) {
        // The overflowing product must be cut to 30 s, giving 15 s plus jitter; a wrapped product
        // could come out small or negative.
        const Duration delay = delay_for(base, 30s, 20, u);
        EXPECT_GE(delay, 15s);
        EXPECT_LT(delay, 30s);
    }
    // Uncapped, the saturated product is the largest duration and adding jitter stays in range.
    EXPECT_EQ(delay_for(base, Duration::max(), 20, 1.0), Duration::max());
    EXPECT_EQ(delay_for(base, Duration::max(), 20, 0.0), Duration::max() / 2);
}

// Without the raise, a base of 4 s and a maximum of 1 s would give delays of at most 1 s. With it
// each delay starts from 4 s, on every attempt.
TEST(Backoff, MaximumBelowBaseIsRaisedToTheBase) {
    Backoff backoff(4s, 1s);
    EXPECT_EQ(backoff.max, 4s);
    for (int i = 0; i < 50; ++i) {
        const Duration delay = backoff.next_delay();
        EXPECT_GE(delay, 2s);
        EXPECT_LT(delay, 4s);
    }
}

TEST(Backoff, NextDelayFollowsTheAttemptsAndSaturates) {
    Backoff gateway(500ms, 30s);
    EXPECT_EQ(gateway.attempt, 0u);
    const Duration first = gateway.next_delay();
    EXPECT_GE(first, 250ms);
    EXPECT_LT(first, 500ms);
    // Together with the first call this makes six, so the next delay is computed from attempt 6,
    // the first to reach the 30 s cap.
    for (int i = 1; i < 6; ++i) gateway.next_delay();
    EXPECT_EQ(gateway.attempt, 6u);
    for (int i = 0; i < 100; ++i) {
        const Duration later = gateway.next_delay();  // seventh and later
        EXPECT_GE(later, 15s);
        EXPECT_LT(later, 30s);
    }
    gateway.attempt = 0;  // reset after ready
    EXPECT_LT(gateway.next_delay(), 500ms);

    // The counter must stay at its largest value; wrapping to 0 would bring back the short first
    // delays after a very long outage.
    gateway.attempt = kMaxAttempt;
    gateway.next_delay();
    EXPECT_EQ(gateway.attempt, kMaxAttempt);
}

TEST(Backoff, DrawsAreSpreadOverTheJitterRange) {
    // Equal jitter: a stuck or badly scaled generator would bunch delays at one end.
    Backoff backoff(1s, 1s);
    // Base and maximum are equal, so each delay lies between 500 ms and 1 s and 750 ms is the
    // middle. An even spread puts about 2000 of 4000 in each half; 1600 leaves a margin of over
    // twelve standard deviations, so chance failures are negligible.
    int low_half = 0;
    int high_half = 0;
    for (int i = 0; i < 4000; ++i) {
        const Duration delay = backoff.next_delay();
        (delay < 750ms ? low_half : high_half)++;
    }
    EXPECT_GT(low_half, 1600);
    EXPECT_GT(high_half, 1600);
    for (int i = 0; i < 1000; ++i) {
        // Tests the source of the draws directly: 0 is allowed, 1 is not.
        const double u = client_core::backoff::unit_random();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

}  // namespace
