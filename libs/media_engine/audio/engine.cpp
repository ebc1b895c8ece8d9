/*
 * Sound effects go under one mutex into whichever ring producer is installed, while a new
 * microphone source travels as a command and takes effect when the engine thread next drains its
 * queue.
 */
#include "media_engine/audio/engine.hpp"

namespace media_engine::audio {

void Shared::replace_sfx(std::optional<RingProducer> producer) {
    std::lock_guard lock(sfx_mutex_);
    sfx_ = std::move(producer);
}

void Shared::play_sfx(std::span<const float> samples) {
    std::lock_guard lock(sfx_mutex_);
    if (sfx_) sfx_->push(samples);
}

void EngineHandle::attach_source(std::shared_ptr<MicrophoneSource> source) const {
    commands_.send(Command{Command::AttachSource{std::move(source)}});
}

float EngineHandle::device_latency_ms() const noexcept {
    return shared_->input_latency_ms.load() + shared_->output_latency_ms.load();
}

}  // namespace media_engine::audio
