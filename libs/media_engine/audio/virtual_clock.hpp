// The clock of the virtual devices: one tick per 10 ms, a late tick caught up, a long stall
// skipped. The loop runs on a `PaceClock`, so that tests can drive it.
//
// Threading: `run_virtual_ticks` runs on its caller's thread (the engine's "kestro-audio-virtual")
// and neither locks nor allocates beyond what `tick` does.
#pragma once

#include <atomic>
#include <chrono>

#include "media_engine/audio/pace_clock.hpp"

namespace media_engine::audio {

inline constexpr auto kVirtualTick = std::chrono::milliseconds(10);
inline constexpr auto kVirtualCatchUp = std::chrono::milliseconds(50);

struct NextTick {
    std::chrono::steady_clock::time_point due;
    bool wait = false;  // false: the tick runs at once
    friend bool operator==(const NextTick&, const NextTick&) = default;
};

// After the tick due at `due` ended at `now`: the next is due 10 ms on and waited for while it
// is ahead. Up to 50 ms behind it runs at once, catching up; further behind, it moves to `now`,
// so that a stopped process does not come back to a burst of stale audio.
NextTick next_virtual_tick(std::chrono::steady_clock::time_point due,
                           std::chrono::steady_clock::time_point now);

// Calls `tick` once per 10 ms of `clock` until `stop` is set.
template <class Tick>
void run_virtual_ticks(const std::atomic<bool>& stop, PaceClock& clock, Tick&& tick) {
    auto due = clock.now();
    while (!stop.load(std::memory_order_acquire)) {
        tick();
        const NextTick next = next_virtual_tick(due, clock.now());
        due = next.due;
        if (next.wait) clock.sleep_until(due);
    }
}

}  // namespace media_engine::audio
