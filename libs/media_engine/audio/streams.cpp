#include "media_engine/audio/streams.hpp"

namespace media_engine::audio {

void Capture::push(std::span<const float> mono) noexcept {
    ring_.push(mono);
    wake_->notify();
}

Capture DeviceCtx::input_ring(std::uint32_t rate, std::size_t fragment_frames) const {
    auto [producer, consumer] = make_ring(capture_ring_samples(rate, fragment_frames));
    commands_.send(Command{Command::CaptureRing{rate, std::move(consumer)}});
    return Capture(std::move(producer), shared_, wake_);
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
