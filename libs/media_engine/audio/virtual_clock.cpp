/*
 * Supplies the real clock that paces the virtual devices and works out when the next tick is due.
 */
#include "media_engine/audio/virtual_clock.hpp"

#include <thread>

namespace media_engine::audio {

namespace {
class SteadyPaceClock final : public PaceClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point t) override { std::this_thread::sleep_until(t); }
};
}  // namespace

PaceClock& steady_pace_clock() {
    static SteadyPaceClock clock;
    return clock;
}

NextTick next_virtual_tick(std::chrono::steady_clock::time_point due,
                           std::chrono::steady_clock::time_point now) {
    due += kVirtualTick;
    if (due > now) return {due, true};
    // For a tick due at 100 ms, ending at 160 keeps 110 as the next due time; ending at 175 moves
    // it to 175.
    if (now - due > kVirtualCatchUp) return {now, false};
    return {due, false};
}

}  // namespace media_engine::audio
