#include "media_engine/room_playout.hpp"

#include <algorithm>

namespace media_engine {

void RoomPlayout::set_room(std::shared_ptr<livekit::Room> room) {
    {
        std::lock_guard lock(mutex_);
        std::swap(room_, room);
    }
    // The old room goes here, outside the lock the render side tries.
}

void RoomPlayout::pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept {
    sum_.fill(0);
    // The sound server's thread never waits: while the room is being swapped, this block is
    // silence.
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock && room_) room_->pull_playout(*this);
    for (std::size_t i = 0; i < sum_.size(); ++i) {
        const auto v = static_cast<std::int16_t>(std::clamp(sum_[i], -32768.0f, 32767.0f));
        block[2 * i] = block[2 * i + 1] = v;
    }
}

void RoomPlayout::on_audio(std::string_view, double volume,
                           std::span<const std::int16_t> mono) noexcept {
    for (std::size_t i = 0; i < mono.size() && i < sum_.size(); ++i)
        sum_[i] += static_cast<float>(mono[i] * volume);
}

}  // namespace media_engine
