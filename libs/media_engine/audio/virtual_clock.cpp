#include "media_engine/audio/virtual_clock.hpp"

namespace media_engine::audio {

NextTick next_virtual_tick(std::chrono::steady_clock::time_point due,
                           std::chrono::steady_clock::time_point now) {
    due += kVirtualTick;
    if (due > now) return {due, true};
    if (now - due > kVirtualCatchUp) return {now, false};
    return {due, false};
}

}  // namespace media_engine::audio
