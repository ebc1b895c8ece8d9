/*
 * Feeds mono audio from the virtual clock into the capture ring, and builds the rings of new
 * streams, keeping the callback's ends and sending the others to the engine thread as commands.
 */
#include "media_engine/audio/streams.hpp"

namespace media_engine::audio {

// The pace gets the index of the push's first sample, so the total moves on only afterwards.
void Capture::arrive(std::size_t samples) noexcept {
    if (pace_) pace_->pushed(written_, samples, std::chrono::steady_clock::now());
    written_ += samples;
}

void Capture::push(std::span<const float> mono) noexcept {
    // Only what fits is counted: 480 samples with room for 300 count as 300.
    arrive(std::min(mono.size(), ring_.free()));
    ring_.push(mono);
    wake_->notify();
}

Capture DeviceCtx::input_ring(std::uint32_t rate, std::size_t fragment_frames) const {
    auto [producer, consumer] = make_ring(capture_ring_samples(rate, fragment_frames));
    auto pace = std::make_shared<CapturePace>(rate);
    commands_.send(Command{Command::CaptureRing{rate, std::move(consumer), pace}});
    return Capture(std::move(producer), shared_, wake_, std::move(pace));
}

void DeviceCtx::input_lost() const {
    // Sent before the wake-up, so the woken thread finds the command waiting.
    commands_.send(Command{Command::InputLost{}});
    wake_->notify();
}

Render DeviceCtx::output_rings(std::size_t channels) const {
    auto [reference_in, reference_out] = make_ring(kReferenceRingSamples);
    auto [mic_in, mic_out] = make_ring(kMicTestRingSamples);
    auto [sfx_in, sfx_out] = make_sfx_ring();
    shared_->replace_sfx(std::move(sfx_in));
    commands_.send(Command{Command::RenderRings{std::move(reference_out), std::move(mic_in)}});
    return Render(puller_, shared_,
                  Render::Rings{std::move(reference_in), std::move(mic_out), std::move(sfx_out)},
                  channels);
}

}  // namespace media_engine::audio
