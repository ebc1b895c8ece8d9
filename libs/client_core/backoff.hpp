// How the core waits before trying again: exponential backoff with equal jitter. Pure: no I/O,
// no locks, no global state beyond each thread's random generator.
#pragma once

#include <chrono>
#include <cstdint>

namespace client_core {

using Duration = std::chrono::nanoseconds;

// Owned by exactly one task (gateway reconnects, one voice rejoin episode); never shared.
// The owner resets it by setting `attempt` back to 0.
struct Backoff {
    Duration base;
    Duration max;
    std::uint32_t attempt = 0;

    // A maximum below the base is raised to the base, so every delay lies in [base/2, max].
    Backoff(Duration base, Duration max);

    // The delay for the current attempt with a fresh random draw; then counts the attempt
    // (saturating, never wrapping to 0).
    Duration next_delay();
};

namespace backoff {

// The delay rule: c = min(base * 2^min(attempt, 20), max) (saturating), then c/2 plus
// u * c/2 with u clamped into [0, 1]. Deterministic for a given u; in [c/2, c) for u < 1.
Duration delay_for(Duration base, Duration max, std::uint32_t attempt, double u);

// A uniform draw in [0, 1) from the calling thread's generator (53 random bits).
double unit_random();

}  // namespace backoff

}  // namespace client_core
