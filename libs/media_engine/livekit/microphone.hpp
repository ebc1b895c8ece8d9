// The engine's microphone over a room's local audio source: the processed capture that
// `EngineHandle::attach_source` hands over goes, frame by frame, to the tracks made from the
// source.
//
// Threading: frames arrive on the engine's capture thread; the source takes them there.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "media_engine/audio/engine.hpp"
#include "media_engine/livekit/room.hpp"

namespace media_engine::livekit {

class EngineMicrophone final : public audio::MicrophoneSource {
  public:
    explicit EngineMicrophone(std::shared_ptr<LocalAudioSource> source)
        : source_(std::move(source)) {}
    void capture_frame(std::span<const std::int16_t> samples) override { source_->push(samples); }

  private:
    std::shared_ptr<LocalAudioSource> source_;
};

inline std::shared_ptr<audio::MicrophoneSource> microphone_source(
    std::shared_ptr<LocalAudioSource> source) {
    return std::make_shared<EngineMicrophone>(std::move(source));
}

}  // namespace media_engine::livekit
