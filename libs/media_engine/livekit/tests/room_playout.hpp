// The engine's playout over a room joined after the engine started: every remote track at its
// volume, mixed into both channels. For the voice room tests and the mouth-to-ear benchmark,
// whose engines start before their sessions join.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "media_engine/audio/streams.hpp"
#include "media_engine/livekit/room.hpp"

namespace media_engine::livekit::testing {

class RoomPlayout final : public audio::PlayoutPuller, private PlayoutVisitor {
  public:
    void set_room(std::shared_ptr<Room> room) {
        std::lock_guard lock(mutex_);
        room_ = std::move(room);
    }
    void pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept override {
        std::lock_guard lock(mutex_);
        sum_.fill(0);
        if (room_) room_->pull_playout(*this);
        for (std::size_t i = 0; i < sum_.size(); ++i) {
            const auto v = static_cast<std::int16_t>(std::clamp(sum_[i], -32768.0f, 32767.0f));
            block[2 * i] = block[2 * i + 1] = v;
        }
    }

  private:
    void on_audio(std::string_view, double volume,
                  std::span<const std::int16_t> mono) noexcept override {
        for (std::size_t i = 0; i < mono.size() && i < sum_.size(); ++i)
            sum_[i] += static_cast<float>(mono[i] * volume);
    }
    std::mutex mutex_;
    std::shared_ptr<Room> room_;
    std::array<float, audio::kFrameSamples> sum_{};
};

}  // namespace media_engine::livekit::testing
