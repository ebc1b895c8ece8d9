#include "media_engine/audio/processor.hpp"

#include <algorithm>
#include <cmath>

#include "media_engine/audio/samples.hpp"

namespace media_engine::audio {

namespace {
// A gain within one float step of unity is unity, so that the default leaves samples untouched.
constexpr float kUnityTolerance = 1.1920929e-7f;
constexpr float kLightDry = 0.3f;  // share of the unprocessed signal at light suppression

// What is sent stays 2 dB under full scale, whatever the input gain, a clipping microphone or
// the gain controller do (its own limiter lets peaks reach full scale): a full-scale sample is
// heard as a click, and the codec needs room for its overshoot.
constexpr float kSendCeiling = 0.794f;
constexpr float kLimiterRelease = 1.047f;   // 0.4 dB per frame, 6 dB in 150 ms
constexpr std::size_t kLimiterAttack = 48;  // samples over which a cut is ramped in
}  // namespace

int stream_delay_ms(float input_latency_ms, float output_latency_ms,
                    float resampler_delay_ms) noexcept {
    const float d = input_latency_ms + output_latency_ms + resampler_delay_ms + 10.0f;
    if (!(d > 0.0f)) return 0;
    return static_cast<int>(std::min(d, 500.0f));
}

Processor::Processor(std::shared_ptr<ModuleFactory> factory, const ProcessingSettings& settings)
    : factory_(std::move(factory)), gate_(settings.gate), current_(settings) {
    configure(settings);
}

void Processor::configure(const ProcessingSettings& s) {
    const ProcessingSettings old = current_;
    // With nothing built yet every module is built from scratch.
    const bool force = !echo_ && !agc_ && !denoiser_;
    current_ = s;

    if (force || s.echo_cancellation != old.echo_cancellation || s.high_pass != old.high_pass) {
        echo_.reset();
        if (s.echo_cancellation || s.high_pass)
            echo_ = factory_->make_module(
                {.echo_cancellation = s.echo_cancellation, .high_pass = s.high_pass});
    }
    if (force || s.auto_gain != old.auto_gain) {
        agc_.reset();
        if (s.auto_gain) agc_ = factory_->make_module({.gain_control = true});
    }
    if (force || s.noise_suppression != old.noise_suppression) {
        // Any change of level starts the suppressor afresh.
        denoiser_.reset();
        if (s.noise_suppression != 0) denoiser_ = factory_->make_denoiser();
        dry_.assign(denoiser_ && s.noise_suppression == 1 ? denoiser_->delay_samples() : 0, 0.0f);
        dry_next_ = 0;
        noise_.reset();
        if (s.noise_suppression == 3) noise_ = factory_->make_module({.noise_suppression = true});
    }
    // A different mode or payload resets the gate; Auto to Auto keeps its noise floor.
    gate_.set_mode(s.gate);
}

void Processor::drain_reference(RingConsumer& reference) noexcept {
    const bool cancel = echo_ && current_.echo_cancellation;
    while (reference.available() >= kFrameSamples) {
        reference.pop(scratch_);
        if (!cancel) continue;
        to_module(scratch_, pcm_);
        echo_->process_reverse_stream(pcm_);
    }
}

void Processor::delay_dry() noexcept {
    if (dry_.empty()) return;
    for (float& x : scratch_) {
        std::swap(x, dry_[dry_next_]);
        if (++dry_next_ == dry_.size()) dry_next_ = 0;
    }
}

void Processor::limit(std::span<float, kFrameSamples> frame) noexcept {
    float peak = 0.0f;
    for (float x : frame) peak = std::max(peak, std::abs(x));
    const float allowed = peak > kSendCeiling ? kSendCeiling / peak : 1.0f;
    const float target = std::min({limiter_gain_ * kLimiterRelease, allowed, 1.0f});
    if (target == 1.0f && limiter_gain_ == 1.0f) return;
    // A cut is ramped in over the attack, a release over the whole frame; the clamp catches
    // the few samples of an attack ramp that would still reach past the ceiling.
    const float from = limiter_gain_;
    const std::size_t ramp = target < from ? kLimiterAttack : kFrameSamples;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const float g =
            i < ramp ? from + (target - from) * static_cast<float>(i + 1) / static_cast<float>(ramp)
                     : target;
        frame[i] = std::clamp(frame[i] * g, -kSendCeiling, kSendCeiling);
    }
    limiter_gain_ = target;
}

void Processor::run_module(AudioModule& module, std::span<float, kFrameSamples> frame) noexcept {
    to_module(frame, pcm_);
    if (module.process_stream(pcm_)) from_module(pcm_, frame);
}

GateChange Processor::process(std::span<float, kFrameSamples> frame, Shared& shared,
                              float resampler_delay_ms) noexcept {
    const float g = shared.input_gain.load();
    if (std::abs(g - 1.0f) > kUnityTolerance)
        for (float& x : frame) x *= g;
    shared.input_db.store(level_db(frame));

    const int delay = stream_delay_ms(shared.input_latency_ms.load(),
                                      shared.output_latency_ms.load(), resampler_delay_ms);
    const bool ptt = shared.push_to_talk.load();

    if (echo_) {
        to_module(frame, pcm_);
        echo_->set_stream_delay_ms(delay);
        if (echo_->process_stream(pcm_)) from_module(pcm_, frame);
    }

    GateInput in;
    if (denoiser_) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) scratch_[i] = frame[i] * 32768.0f;
        in.vad = denoiser_->process_frame(scratch_, denoised_);
        in.has_vad = true;
        // Mixed undelayed, the dry share would make a comb filter with the denoiser's output.
        const float dry = current_.noise_suppression == 1 ? kLightDry : 0.0f;
        if (dry != 0.0f) delay_dry();
        for (std::size_t i = 0; i < kFrameSamples; ++i)
            frame[i] = (denoised_[i] + (scratch_[i] - denoised_[i]) * dry) / 32768.0f;
    }
    if (noise_) run_module(*noise_, frame);
    if (agc_) run_module(*agc_, frame);
    limit(frame);

    in.level_db = level_db(frame);
    in.ptt = ptt;
    const GateChange change = gate_.process(in);
    shared.voice_db.store(in.level_db);
    to_module(frame, sent_);
    return change;
}

std::span<const std::int16_t, kFrameSamples> Processor::outgoing(bool muted) const noexcept {
    if (muted || !gate_.is_open()) return kSilence;
    return sent_;
}

void Processor::write_mic_test(std::span<const float, kFrameSamples> frame,
                               RingProducer& ring) noexcept {
    const float share = gate_.is_open() ? 1.0f : 0.0f;
    for (std::size_t i = 0; i < kFrameSamples; ++i) scratch_[i] = frame[i] * share;
    ring.push(scratch_);
}

}  // namespace media_engine::audio
