// The audio engine's two ends of the WebRTC layer. `RemoteAudioMix` is the engine's playout
// puller over a factory's remote audio: each 10 ms pull decodes every remote audio track and
// mixes them, each at its own volume, into the stereo block the render side plays. Volumes are
// kept per track id; the room client sets the same volume on all of a participant's tracks.
//
// Threading: `pull` belongs to the render thread; `set_volume` and `forget` may come from any
// thread. They share one short lock, which the pull holds only while it mixes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/rtc/peer.hpp"

namespace media_engine::rtc {

class RemoteAudioMix final : public audio::PlayoutPuller, private RemoteAudioVisitor {
  public:
    // `factory` must outlive the mix.
    explicit RemoteAudioMix(Factory& factory) : factory_(factory) {}

    // The gain of one remote track, clamped to [0, 2]; tracks never named play at 1.
    void set_volume(std::string_view track_id, float volume);
    void forget(std::string_view track_id);

    void pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept override;

  private:
    void on_audio(std::string_view track_id,
                  std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept override;

    struct Volume {
        std::string track_id;
        float gain;
    };
    Factory& factory_;
    std::mutex mutex_;
    std::vector<Volume> volumes_;
    std::array<float, kAudioFrameSamples> sum_{};
};

}  // namespace media_engine::rtc
