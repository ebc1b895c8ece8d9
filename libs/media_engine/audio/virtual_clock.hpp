// The clock of the virtual devices: one tick per 10 ms, a late tick caught up, a long stall
// skipped. The loop runs on any clock with `now` and `sleep_until`, so that tests can drive it.
//
// Threading: `run_virtual_ticks` runs on its caller's thread (the engine's "kestro-audio-virtual")
// and neither locks nor allocates beyond what `tick` does.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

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

// The steady clock, sleeping for real.
struct SteadyTickClock {
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    static void sleep_until(std::chrono::steady_clock::time_point t) {
        std::this_thread::sleep_until(t);
    }
};

// Calls `tick` once per 10 ms of `clock` until `stop` is set.
template <class TickClock, class Tick>
void run_virtual_ticks(const std::atomic<bool>& stop, TickClock& clock, Tick&& tick) {
    auto due = clock.now();
    while (!stop.load(std::memory_order_acquire)) {
        tick();
        const NextTick next = next_virtual_tick(due, clock.now());
        due = next.due;
        if (next.wait) clock.sleep_until(due);
    }
}

}  // namespace media_engine::audio
