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
    Factory(const webrtc::EchoCanceller3Config& speakers,
            const webrtc::EchoCanceller3Config& headphones)
        : speakers_(speakers), headphones_(headphones) {}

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
            builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(
                s.echo_path == EchoPath::Headphones ? headphones_ : speakers_));
        rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
        if (!apm) return nullptr;
        apm->ApplyConfig(config);
        if (apm->Initialize() != webrtc::AudioProcessing::kNoError) return nullptr;
        return std::make_unique<WebRtcModule>(std::move(apm));
    }
    std::unique_ptr<Denoiser> make_denoiser() override { return std::make_unique<SpeexDenoiser>(); }

  private:
    webrtc::EchoCanceller3Config speakers_;
    webrtc::EchoCanceller3Config headphones_;
};

}  // namespace

// The echo canceller's setting, by what the output plays into (bench/README.md, `double-talk/`
// and `voice-call/`, has the figures; bench/voice-call, six runs a setup or more).
//
// Speakers, and any output that does not say: AEC3's own setting. Before its linear filter has
// found the echo path it takes the echo to be as loud as what the speakers play and suppresses
// the microphone wherever the far end talks, so the first return is held back whatever the
// coupling: -63 to -70 dB against the phrase in twelve calls at -10 dB, -77 to -79 dB in six at
// 0 dB. The single setting before (the headphones' below, with the echo assumed 20 dB under the
// far end) left the first return at -12.5 and -6.2 dB in bench/double-talk at 0 dB coupling
// (-47.6 and -68.1 dB with this one), and in bench/voice-call at -10 dB five first returns of
// eight at -20 to -1 dB as the bench read them then (pauses at one delay for the whole call;
// read at the edges' delays four later calls of it gave -67 to -70 dB). The figure its comment
// gave, one return of 40 above -15 dB, came from two runs a setup. The price is the
// user's words while the first returns play: phrase 2 is 34 to 72 % heard (81 to 84 % before).
//
// Headphones: nothing couples in, so the canceller need not hold the user back while the far
// end talks. What cuts the user there is the suppressor: with the far end talking its assumed
// echo is all there is, and each pause between words takes the gain to its floor. Here the echo
// is assumed 40 dB under the far end until a path is found, the gain rises from its floor fast,
// and the near-end state, once four blocks of clear speech entered it, holds for its 50 blocks
// (0.2 s) whatever the estimate says, instead of leaving whenever the echo estimate is ten times
// the microphone's level (which with no echo path it is in every pause). Phrase 2 is 97 to 100 %
// heard, phrases 3 to 10 93 to 100 % (79 to 93 % and 83 to 99 % with the single setting). On
// speakers this setting lets the first returns through.
webrtc::EchoCanceller3Config echo_canceller_config(EchoPath path) {
    webrtc::EchoCanceller3Config config;
    if (path == EchoPath::Speakers) return config;
    config.ep_strength.default_gain = 0.01f;
    config.ep_strength.nearend_len = 0.5f;
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.trigger_threshold = 4;
    nearend.enr_exit_threshold = 1e6f;
    config.suppressor.floor_first_increase = 0.01f;
    config.suppressor.normal_tuning.max_inc_factor = 32.0f;
    config.suppressor.nearend_tuning.max_inc_factor = 32.0f;
    return config;
}

std::shared_ptr<ModuleFactory> make_module_factory() {
    return make_module_factory(echo_canceller_config(EchoPath::Speakers),
                               echo_canceller_config(EchoPath::Headphones));
}

std::shared_ptr<ModuleFactory> make_module_factory(const webrtc::EchoCanceller3Config& canceller) {
    return make_module_factory(canceller, canceller);
}

std::shared_ptr<ModuleFactory> make_module_factory(const webrtc::EchoCanceller3Config& speakers,
                                                   const webrtc::EchoCanceller3Config& headphones) {
    // The modules log informational lines (a new echo delay estimate, say) from inside the
    // frame calls; on the audio thread nothing may log, so only warnings and errors remain.
    static std::once_flag quiet;
    // Only ever quieter: the WebRTC layer may have taken libwebrtc's lines off standard error
    // already (to pass them through its redaction of ICE secrets).
    std::call_once(quiet, [] {
        if (rtc::LogMessage::GetLogToDebug() < rtc::LS_WARNING)
            rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    });
    return std::make_shared<Factory>(speakers, headphones);
}

}  // namespace media_engine::audio
