#include "media_engine/audio/modules/modules.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace media_engine::audio {

namespace {

class WebRtcModule final : public AudioModule {
  public:
    explicit WebRtcModule(rtc::scoped_refptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

    bool process_stream(std::span<std::int16_t, kFrameSamples> pcm) noexcept override {
        return apm_->ProcessStream(pcm.data(), config_, config_, pcm.data()) ==
               webrtc::AudioProcessing::kNoError;
    }
    bool process_reverse_stream(
        std::span<const std::int16_t, kFrameSamples> pcm) noexcept override {
        // The reverse call writes its (unused) output; the reference stays untouched.
        std::copy(pcm.begin(), pcm.end(), reverse_out_.begin());
        return apm_->ProcessReverseStream(reverse_out_.data(), config_, config_,
                                          reverse_out_.data()) == webrtc::AudioProcessing::kNoError;
    }
    bool set_stream_delay_ms(int ms) noexcept override {
        return apm_->set_stream_delay_ms(ms) == webrtc::AudioProcessing::kNoError;
    }

  private:
    rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
    const webrtc::StreamConfig config_{48'000, 1};
    std::array<std::int16_t, kFrameSamples> reverse_out_{};
};

class SpeexDenoiser final : public Denoiser {
  public:
    SpeexDenoiser() : state_(speex_preprocess_state_init(kFrameSamples, 48'000)) {
        int on = 1;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        // The speech probability is computed on every run; the preprocessor's voice detection
        // switch would only add its own yes/no verdict, and a warning on standard error.
    }
    ~SpeexDenoiser() override { speex_preprocess_state_destroy(state_); }
    SpeexDenoiser(const SpeexDenoiser&) = delete;
    SpeexDenoiser& operator=(const SpeexDenoiser&) = delete;

    // The preprocessor's overlap-add: a call returns the previous frame's tail plus the head
    // of the window that ends with the frame just given.
    std::size_t delay_samples() const noexcept override { return kFrameSamples; }

    float process_frame(std::span<const float, kFrameSamples> in,
                        std::span<float, kFrameSamples> out) noexcept override {
        for (std::size_t i = 0; i < kFrameSamples; ++i)
            pcm_[i] = static_cast<spx_int16_t>(std::clamp(std::round(in[i]), -32768.0f, 32767.0f));
        speex_preprocess_run(state_, pcm_.data());
        for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = static_cast<float>(pcm_[i]);
        int percent = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
        return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
    }

  private:
    SpeexPreprocessState* state_;
    std::array<spx_int16_t, kFrameSamples> pcm_{};
};

class Factory final : public ModuleFactory {
  public:
    explicit Factory(const webrtc::EchoCanceller3Config& canceller) : canceller_(canceller) {}

    std::unique_ptr<AudioModule> make_module(const AudioModule::Switches& s) override {
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = s.echo_cancellation;
        // The high-pass switch alone decides whether the filter runs.
        config.echo_canceller.enforce_high_pass_filtering = false;
        config.high_pass_filter.enabled = s.high_pass;
        config.noise_suppression.enabled = s.noise_suppression;
        config.gain_controller2.enabled = s.gain_control;
        config.gain_controller2.adaptive_digital.enabled = s.gain_control;
        // From unity, so that a loud first phrase is not raised into the limiter before the
        // controller has measured the voice; it rises from there as it learns a quiet one.
        config.gain_controller2.adaptive_digital.initial_gain_db = 0.0f;
        webrtc::AudioProcessingBuilder builder;
        if (s.echo_cancellation)
            builder.SetEchoControlFactory(
                std::make_unique<webrtc::EchoCanceller3Factory>(canceller_));
        rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
        if (!apm) return nullptr;
        apm->ApplyConfig(config);
        if (apm->Initialize() != webrtc::AudioProcessing::kNoError) return nullptr;
        return std::make_unique<WebRtcModule>(std::move(apm));
    }
    std::unique_ptr<Denoiser> make_denoiser() override { return std::make_unique<SpeexDenoiser>(); }

  private:
    webrtc::EchoCanceller3Config canceller_;
};

}  // namespace

// The echo canceller's assumption before its linear filter has found an echo path. AEC3 takes
// the echo to be as loud as what the speakers play and suppresses the microphone wherever the
// far end talks; on headphones no path is ever found, so until its headphone detection decides
// (10 to 15 s of a call) the user's words are cut whenever both talk. Taken as 20 dB under the
// far end, an echo the speakers couple in 6 to 10 dB down is still held under it until the
// filter has learnt the path; a weaker assumption lets the first returns through.
//
// What lets the user's words through on headphones is the suppressor's near-end state. AEC3
// leaves it whenever its echo estimate is ten times the microphone's level, which with no echo
// path is so in every pause between two words, and cuts the next word's onset again. Here four
// blocks of clear speech enter it and it then holds for its 50 blocks (0.2 s) whatever the
// estimate says; in it the gain rises fast and the echo is taken to fade sooner. Measured in
// bench/voice-call, four runs a setup: on headphones the second phrase 62-71 % heard (29-35 %
// before), the later ones 64-100 % (46-99 %); with the speakers coupled 10 dB down one return of
// 40 left above -15 dB (-9 dB; before three, -1 to -14 dB). A 100-block hold passed a little more
// but let the echo through at -10 dB where the far end starts as the user stops.
webrtc::EchoCanceller3Config echo_canceller_config() {
    webrtc::EchoCanceller3Config config;
    config.ep_strength.default_gain = 0.1f;
    config.ep_strength.nearend_len = 0.5f;
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.trigger_threshold = 4;
    nearend.enr_exit_threshold = 1e6f;
    config.suppressor.nearend_tuning.max_inc_factor = 32.0f;
    return config;
}

std::shared_ptr<ModuleFactory> make_module_factory() {
    return make_module_factory(echo_canceller_config());
}

std::shared_ptr<ModuleFactory> make_module_factory(const webrtc::EchoCanceller3Config& canceller) {
    // The modules log informational lines (a new echo delay estimate, say) from inside the
    // frame calls; on the audio thread nothing may log, so only warnings and errors remain.
    static std::once_flag quiet;
    // Only ever quieter: the WebRTC layer may have taken libwebrtc's lines off standard error
    // already (to pass them through its redaction of ICE secrets).
    std::call_once(quiet, [] {
        if (rtc::LogMessage::GetLogToDebug() < rtc::LS_WARNING)
            rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    });
    return std::make_shared<Factory>(canceller);
}

}  // namespace media_engine::audio
