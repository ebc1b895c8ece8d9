// How the core waits before trying again: exponential backoff with equal jitter, and the table
// that turns the gateway's close code into what the session does next. Pure: no I/O, no locks,
// no global state beyond each thread's random generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

namespace gateway::policy {

// Reconnect after the backoff delay, resuming when a session id is held.
struct ReconnectWithBackoff {
    bool operator==(const ReconnectWithBackoff&) const = default;
};
// Reconnect after at least `after` (and at least the backoff delay).
struct ReconnectAfter {
    Duration after;
    bool operator==(const ReconnectAfter&) const = default;
};
// Forget the session id so that the next connection identifies afresh; backoff delay first.
struct Reidentify {
    bool operator==(const Reidentify&) const = default;
};
// The session cannot go on. `GatewayClosed` ends it with the client error carrying `code`;
// `ServerError` (close 4004) ends it with the server's error: `reason` read as an error body,
// the unauthorized error when it is not one.
struct Fatal {
    enum class Error { GatewayClosed, ServerError };
    Error error;
    std::uint16_t code;
    std::string reason;  // kept for ServerError only
    bool operator==(const Fatal&) const = default;
};

using CloseAction = std::variant<Fatal, ReconnectWithBackoff, ReconnectAfter, Reidentify>;

// `received` is false when the connection ended without a close frame or the close message
// carried no status; code and reason are ignored then.
CloseAction close_action(bool received, std::uint16_t code, std::string_view reason);

}  // namespace gateway::policy

}  // namespace client_core
