// The audio engine's playout over a voice room: each 10 ms pull takes the next frame of every
// remote audio track of the room at its volume and mixes them into both channels. Without a
// room the block is silence.
//
// Threading: `pull` runs on the engine's render side; `set_room` may come from any thread. One
// mutex guards the room and is held for a whole pull; the render side only tries it and plays
// silence when `set_room` holds it, so it never waits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/livekit/room.hpp"

namespace media_engine {

class RoomPlayout final : public audio::PlayoutPuller, private livekit::PlayoutVisitor {
  public:
    void set_room(std::shared_ptr<livekit::Room> room);
    void pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept override;

  private:
    void on_audio(std::string_view track_sid, double volume,
                  std::span<const std::int16_t> mono) noexcept override;

    std::mutex mutex_;
    std::shared_ptr<livekit::Room> room_;
    std::array<float, audio::kFrameSamples> sum_{};
};

}  // namespace media_engine
