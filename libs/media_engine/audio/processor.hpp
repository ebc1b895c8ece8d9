// The microphone's 10 ms processing chain: input gain, input meter, echo cancellation with the
// high-pass filter, the network noise suppressor, the module noise suppressor, automatic gain,
// a peak limiter under full scale, voice meter and the transmit gate, in that fixed order. The
// modules sit behind interfaces so that the chain can be checked against recording fakes; the real
// ones come from the WebRTC stack and the denoiser stand-in.
//
// Threading: owned by the engine thread. `configure` may allocate (it builds modules and runs
// only between bursts of frames); the per-frame calls allocate nothing and take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/gate.hpp"
#include "media_engine/audio/ring.hpp"

namespace media_engine::audio {

// One audio processing module of the WebRTC stack with its four switches. Every call takes one
// frame of 480 16-bit mono samples at 48 kHz and reports success.
class AudioModule {
  public:
    struct Switches {
        bool echo_cancellation = false;
        bool gain_control = false;
        bool high_pass = false;
        bool noise_suppression = false;
        friend bool operator==(const Switches&, const Switches&) = default;
    };
    virtual ~AudioModule() = default;
    // The near-end microphone frame, processed in place.
    virtual bool process_stream(std::span<std::int16_t, kFrameSamples> pcm) noexcept = 0;
    // The far-end frame the speakers played.
    virtual bool process_reverse_stream(
        std::span<const std::int16_t, kFrameSamples> pcm) noexcept = 0;
    virtual bool set_stream_delay_ms(int ms) noexcept = 0;
};

// A noise suppressor of the RNN design: 480 samples in 16-bit scale (floats up to 32768) in,
// 480 out, and the frame's voice probability in [0, 1]. Its output lags its input by a fixed
// number of samples (its look-ahead), which the chain needs to mix in the unprocessed signal.
class Denoiser {
  public:
    virtual ~Denoiser() = default;
    virtual std::size_t delay_samples() const noexcept = 0;
    virtual float process_frame(std::span<const float, kFrameSamples> in,
                                std::span<float, kFrameSamples> out) noexcept = 0;
};

// Makes the modules a configuration asks for; none when one cannot be made.
class ModuleFactory {
  public:
    virtual ~ModuleFactory() = default;
    virtual std::unique_ptr<AudioModule> make_module(const AudioModule::Switches& switches) = 0;
    virtual std::unique_ptr<Denoiser> make_denoiser() = 0;
};

// The echo canceller's stream delay: both device latencies, the resampler's delay and one
// frame, limited to [0, 500] ms with the fraction dropped.
int stream_delay_ms(float input_latency_ms, float output_latency_ms,
                    float resampler_delay_ms) noexcept;

class Processor {
  public:
    // Builds every module `settings` asks for, with the gate in its initial state.
    Processor(std::shared_ptr<ModuleFactory> factory, const ProcessingSettings& settings);

    // Rebuilds only what the change touches; see the rules in the implementation.
    void configure(const ProcessingSettings& settings);

    // Takes every complete 480-sample block of the echo reference, oldest first, and gives it
    // to the echo canceller when echo cancellation is on; a partial block stays queued.
    void drain_reference(RingConsumer& reference) noexcept;

    // Runs one captured frame in place through gain, meters, modules and gate; stores the
    // meters in `shared`. Returns how the gate changed.
    GateChange process(std::span<float, kFrameSamples> frame, Shared& shared,
                       float resampler_delay_ms) noexcept;

    // What to send for the last processed frame: its 16-bit copy, or zeros when the gate is
    // closed or the microphone muted.
    std::span<const std::int16_t, kFrameSamples> outgoing(bool muted) const noexcept;

    // The microphone test's share of the last processed frame, written as far as it fits.
    void write_mic_test(std::span<const float, kFrameSamples> frame, RingProducer& ring) noexcept;

    const ProcessingSettings& current() const noexcept { return current_; }
    const VoiceGate& gate() const noexcept { return gate_; }
    void close_gate() noexcept { gate_.close(); }
    const AudioModule* echo() const noexcept { return echo_.get(); }
    const AudioModule* noise() const noexcept { return noise_.get(); }
    const AudioModule* agc() const noexcept { return agc_.get(); }
    const Denoiser* denoiser() const noexcept { return denoiser_.get(); }

  private:
    void run_module(AudioModule& module, std::span<float, kFrameSamples> frame) noexcept;
    // Replaces `scratch_` with the input as it was the denoiser's delay ago.
    void delay_dry() noexcept;
    // Keeps the frame's peaks under the send ceiling; a frame under it, with no gain reduction
    // left to release, stays bit-identical.
    void limit(std::span<float, kFrameSamples> frame) noexcept;

    std::shared_ptr<ModuleFactory> factory_;
    std::unique_ptr<AudioModule> echo_;
    std::unique_ptr<AudioModule> noise_;
    std::unique_ptr<AudioModule> agc_;
    std::unique_ptr<Denoiser> denoiser_;
    VoiceGate gate_;
    ProcessingSettings current_;
    std::array<std::int16_t, kFrameSamples> pcm_{};
    std::array<float, kFrameSamples> denoised_{};
    std::array<float, kFrameSamples> scratch_{};
    // The last `denoiser_->delay_samples()` inputs of the denoiser, a ring starting at
    // `dry_next_`: the light level mixes the input in at the denoiser's delay.
    std::vector<float> dry_;
    std::size_t dry_next_ = 0;
    float limiter_gain_ = 1.0f;
    std::array<std::int16_t, kFrameSamples> sent_{};
    static constexpr std::array<std::int16_t, kFrameSamples> kSilence{};
};

}  // namespace media_engine::audio
