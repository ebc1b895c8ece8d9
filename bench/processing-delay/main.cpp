// How late each step of the microphone chain makes the voice, and what the noise suppression
// does to noisy speech. Each step alone (the 48 kHz band split, the high-pass filter, the echo
// canceller AEC3, the module noise suppressor, the gain controller AGC2, the denoiser stand-in)
// and then whole chains get a repeated sweep; the lag where the output matches the input best
// (cross-correlation, refined to a fraction of a sample) is the step's delay. Then speech-like
// talk with pauses plus noise goes through each noise level: the gain in scale-invariant
// signal-to-distortion ratio, the noise taken out in the pauses, the speech's own level, the
// voice probability the gate is given and what the automatic gate lets through. Everything is
// computed, nothing timed: the figures are the same on every run, whatever the load.
//
//   build/release/bench/processing-delay/processing_delay_bench
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/include/audio_processing.h"

#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/samples.hpp"
#include "media_engine/testing/lag.hpp"
#include "media_engine/testing/talker.hpp"

namespace {

namespace audio = media_engine::audio;
namespace testing = media_engine::testing;
using audio::kFrameSamples;
using Frame = std::span<float, kFrameSamples>;
using Step = std::function<void(Frame)>;

constexpr double kSampleMs = 1000.0 / 48'000;
constexpr int kSweepFrames = 300;       // 3 s of sweep
constexpr int kSettleFrames = 100;      // adaptation before the delay is measured
constexpr std::size_t kMaxLag = 2'400;  // 50 ms

// A step's delay: the best lag, refined by a parabola through the correlations around it.
struct Delay {
    double samples = 0;
    double peak = 0;  // the correlation there, 1 for a plain copy
};

Delay measure(const Step& step) {
    testing::Sweep sweep;
    std::vector<float> in, out;
    std::array<float, kFrameSamples> frame{};
    for (int f = 0; f < kSweepFrames; ++f) {
        for (float& x : frame) x = sweep.next();
        if (f >= kSettleFrames) in.insert(in.end(), frame.begin(), frame.end());
        step(frame);
        if (f >= kSettleFrames) out.insert(out.end(), frame.begin(), frame.end());
    }
    const std::size_t lag = testing::best_lag(in, out, kMaxLag);
    const double c0 = testing::correlation_at(in, out, lag);
    Delay d{static_cast<double>(lag), std::abs(c0)};
    if (lag > 0 && lag < kMaxLag) {
        const double a = std::abs(testing::correlation_at(in, out, lag - 1));
        const double b = std::abs(testing::correlation_at(in, out, lag + 1));
        const double curve = a - 2 * std::abs(c0) + b;
        if (curve < 0) d.samples += 0.5 * (a - b) / curve;
    }
    return d;
}

// One of the WebRTC stack's modules alone, as the chain's factory builds it, with a silent far
// end where it cancels echo.
Step module_step(const audio::AudioModule::Switches& switches) {
    std::shared_ptr<audio::AudioModule> module =
        audio::make_module_factory()->make_module(switches);
    auto pcm = std::make_shared<std::array<std::int16_t, kFrameSamples>>();
    return [module, pcm](Frame frame) {
        if (!module) return;
        static constexpr std::array<std::int16_t, kFrameSamples> kSilence{};
        module->process_reverse_stream(kSilence);
        module->set_stream_delay_ms(20);
        audio::to_module(frame, *pcm);
        if (module->process_stream(*pcm)) audio::from_module(*pcm, frame);
    };
}

// The three-band split the audio processing module runs at 48 kHz, and its merge, with nothing
// in between: its share of every module that works on bands.
Step band_split_step() {
    auto buffer = std::make_shared<webrtc::AudioBuffer>(48'000, 1, 48'000, 1, 48'000, 1);
    auto pcm = std::make_shared<std::array<std::int16_t, kFrameSamples>>();
    return [buffer, pcm](Frame frame) {
        const webrtc::StreamConfig config(48'000, 1);
        audio::to_module(frame, *pcm);
        buffer->CopyFrom(pcm->data(), config);
        buffer->SplitIntoFrequencyBands();
        buffer->MergeFrequencyBands();
        buffer->CopyTo(config, pcm->data());
        audio::from_module(*pcm, frame);
    };
}

Step denoiser_step(std::size_t* reported) {
    std::shared_ptr<audio::Denoiser> denoiser = audio::make_module_factory()->make_denoiser();
    *reported = denoiser->delay_samples();
    auto in = std::make_shared<std::array<float, kFrameSamples>>();
    auto out = std::make_shared<std::array<float, kFrameSamples>>();
    return [denoiser, in, out](Frame frame) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) (*in)[i] = frame[i] * 32768.0f;
        denoiser->process_frame(*in, *out);
        for (std::size_t i = 0; i < kFrameSamples; ++i) frame[i] = (*out)[i] / 32768.0f;
    };
}

// The whole chain as the engine runs it, with a silent far end; the gate never matters here, as
// the frame is read before it.
struct ChainRun {
    explicit ChainRun(const audio::ProcessingSettings& s)
        : processor(audio::make_module_factory(), s) {
        auto [in, out] = audio::make_ring(9'600);
        reference_in = std::make_unique<audio::RingProducer>(std::move(in));
        reference_out = std::make_unique<audio::RingConsumer>(std::move(out));
        shared.input_latency_ms.store(5.0f);
        shared.output_latency_ms.store(5.0f);
    }
    void process(Frame frame) {
        static constexpr std::array<float, kFrameSamples> kSilence{};
        reference_in->push(kSilence);
        processor.drain_reference(*reference_out);
        processor.process(frame, shared, 0.0f);
    }
    audio::Processor processor;
    audio::Shared shared;
    std::unique_ptr<audio::RingProducer> reference_in;
    std::unique_ptr<audio::RingConsumer> reference_out;
};

audio::ProcessingSettings settings(bool echo, bool high_pass, std::uint8_t noise, bool gain) {
    audio::ProcessingSettings s;
    s.gate.mode = audio::GateMode::Manual{-100.0f};
    s.echo_cancellation = echo;
    s.high_pass = high_pass;
    s.noise_suppression = noise;
    s.auto_gain = gain;
    return s;
}

Step chain_step(const audio::ProcessingSettings& s) {
    auto run = std::make_shared<ChainRun>(s);
    return [run](Frame frame) { run->process(frame); };
}

void print_delay(const char* name, const Delay& d, const char* note = "") {
    std::printf("%-52s %8.1f %8.2f %8.3f  %s\n", name, d.samples, d.samples * kSampleMs, d.peak,
                note);
}

// Noisy speech: talk in phrases of 1.6 s with pauses of 0.9 s (10 ms fades), and noise of one
// kind at a set ratio to the talk's level while it speaks.
constexpr int kTalkFrames = 2'000;      // 20 s
constexpr int kTalkSettleFrames = 300;  // the suppressors' noise estimates settle in 3 s

bool speaking(std::size_t sample) {
    const std::size_t phrase = sample % (250 * kFrameSamples);
    return phrase < 160 * kFrameSamples;
}

struct Noisy {
    std::vector<float> speech, noise;
};

enum class NoiseKind { White, Rumble };

Noisy make_noisy(NoiseKind kind, double snr_db) {
    Noisy n;
    const std::size_t total = static_cast<std::size_t>(kTalkFrames) * kFrameSamples;
    n.speech.resize(total);
    n.noise.resize(total);
    testing::Talker talker({.breath = 0.002});
    double fade = 0;
    double speech_e = 0;
    std::size_t speech_n = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const double target = speaking(i) ? 1.0 : 0.0;
        fade += std::clamp(target - fade, -1.0 / 480, 1.0 / 480);
        n.speech[i] = static_cast<float>(talker.next() * fade);
        if (speaking(i)) speech_e += double(n.speech[i]) * n.speech[i], ++speech_n;
    }
    std::mt19937 rng(kind == NoiseKind::White ? 17 : 23);
    std::normal_distribution<double> white(0.0, 1.0);
    double low = 0;
    double noise_e = 0;
    for (float& x : n.noise) {
        // The rumble: white noise through a one-pole low-pass near 300 Hz (fans, traffic).
        low += 0.04 * (white(rng) - low);
        x = static_cast<float>(kind == NoiseKind::White ? white(rng) : low);
        noise_e += double(x) * x;
    }
    const double scale =
        std::sqrt(speech_e / speech_n / (noise_e / total) * std::pow(10.0, -snr_db / 10.0));
    for (float& x : n.noise) x = static_cast<float>(x * scale);
    return n;
}

// Scale-invariant signal-to-distortion ratio of `y` against `s`, over the given samples.
double si_sdr_db(std::span<const float> s, std::span<const float> y) {
    double sy = 0, ss = 0;
    for (std::size_t i = 0; i < s.size(); ++i) sy += double(s[i]) * y[i], ss += double(s[i]) * s[i];
    const double a = sy / ss;
    double target = 0, residual = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = a * s[i];
        target += t * t;
        residual += (y[i] - t) * (y[i] - t);
    }
    return 10 * std::log10(target / std::max(residual, 1e-20));
}

void noise_figures(const char* name, const audio::ProcessingSettings& s, NoiseKind kind,
                   double snr_db) {
    const std::size_t lag = static_cast<std::size_t>(std::lround(measure(chain_step(s)).samples));
    const Noisy noisy = make_noisy(kind, snr_db);
    ChainRun run(s);
    // A denoiser of its own beside the chain, given the same frames, for the voice probability
    // the chain hands the gate.
    auto voice = audio::make_module_factory()->make_denoiser();
    std::array<float, kFrameSamples> scaled{}, unused{};
    // And the chain once more with the automatic gate, to count the frames it lets through.
    audio::ProcessingSettings gated = s;
    gated.gate = {};
    ChainRun gate_run(gated);
    std::array<float, kFrameSamples> gate_frame{};
    int open_talk = 0, open_pause = 0;
    const std::size_t total = noisy.speech.size();
    std::vector<float> in(total), out(total);
    double vad_talk = 0, vad_pause = 0;
    int n_talk = 0, n_pause = 0;
    std::array<float, kFrameSamples> frame{};
    for (int f = 0; f < kTalkFrames; ++f) {
        const std::size_t at = static_cast<std::size_t>(f) * kFrameSamples;
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            frame[i] = in[at + i] = noisy.speech[at + i] + noisy.noise[at + i];
            scaled[i] = frame[i] * 32768.0f;
        }
        const float vad = voice->process_frame(scaled, unused);
        gate_frame = frame;
        run.process(frame);
        gate_run.process(gate_frame);
        std::copy(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        if (f < kTalkSettleFrames) continue;
        const int phrase = f % 250;
        const bool open = gate_run.processor.gate().is_open();
        if (phrase >= 20 && phrase < 150) vad_talk += vad, ++n_talk, open_talk += open;
        // After the gate's hold of 400 ms past the phrase.
        if (phrase >= 205 && phrase < 250) vad_pause += vad, ++n_pause, open_pause += open;
    }

    // Everything after the settling time, the output taken back by the chain's delay.
    const std::size_t from = static_cast<std::size_t>(kTalkSettleFrames) * kFrameSamples;
    const std::size_t n = total - from - lag;
    std::span<const float> speech(noisy.speech.data() + from, n);
    std::span<const float> input(in.data() + from, n);
    std::span<const float> output(out.data() + from + lag, n);
    const double sdr_in = si_sdr_db(speech, input);
    const double sdr_out = si_sdr_db(speech, output);
    double pause_in = 0, pause_out = 0, talk_in = 0, talk_out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Away from the fades and the suppressors' hangover.
        const std::size_t phrase = (from + i) % (250 * kFrameSamples);
        if (phrase >= 180 * kFrameSamples && phrase < 240 * kFrameSamples) {
            pause_in += double(input[i]) * input[i];
            pause_out += double(output[i]) * output[i];
        } else if (phrase >= 20 * kFrameSamples && phrase < 150 * kFrameSamples) {
            talk_in += double(speech[i]) * speech[i];
            talk_out += double(output[i]) * output[i];
        }
    }
    std::printf("%-30s %-7s %5.0f %9.1f %9.1f %9.1f %9.1f %6.2f %6.2f %6.0f%% %6.0f%%\n", name,
                kind == NoiseKind::White ? "white" : "rumble", snr_db, sdr_out - sdr_in,
                10 * std::log10(pause_in / std::max(pause_out, 1e-20)),
                10 * std::log10(talk_out / talk_in), sdr_out, vad_talk / n_talk,
                vad_pause / n_pause, 100.0 * open_talk / n_talk, 100.0 * open_pause / n_pause);
}

}  // namespace

int main() {
    std::printf(
        "each step's delay: a repeated sweep (150 Hz to 7 kHz in 0.3 s), the lag of the\n"
        "best cross-correlation of output with input, after %d s of adaptation\n\n",
        kSettleFrames / 100);
    std::printf("%-52s %8s %8s %8s\n", "step", "samples", "ms", "peak");
    print_delay("48 kHz three-band split and merge alone", measure(band_split_step()));
    print_delay("high-pass filter (with the band split)",
                measure(module_step({.high_pass = true})));
    print_delay("echo canceller AEC3 (with the band split)",
                measure(module_step({.echo_cancellation = true})));
    print_delay("echo module: AEC3 + high-pass (the chain's)",
                measure(module_step({.echo_cancellation = true, .high_pass = true})));
    print_delay("noise suppressor NS (with the band split)",
                measure(module_step({.noise_suppression = true})));
    print_delay("gain controller AGC2", measure(module_step({.gain_control = true})));
    std::size_t reported = 0;
    const Delay denoiser = measure(denoiser_step(&reported));
    const std::string note = "reports " + std::to_string(reported);
    print_delay("denoiser stand-in (speexdsp preprocessor)", denoiser, note.c_str());
    std::printf("\n");
    print_delay("chain: default (echo, high-pass, standard, gain)",
                measure(chain_step(settings(true, true, 2, true))));
    print_delay("chain: default at light", measure(chain_step(settings(true, true, 1, true))));
    print_delay("chain: default at strong", measure(chain_step(settings(true, true, 3, true))));
    print_delay("chain: off", measure(chain_step(settings(false, false, 0, false))));

    std::printf(
        "\nnoise suppression on speech-like talk (1.6 s phrases, 0.9 s pauses) plus noise, "
        "after %d s:\n"
        "SDR gain: scale-invariant signal-to-distortion ratio, output over input;\n"
        "noise out: input over output in the pauses;\n"
        "speech: output over clean talk level while it talks;\n"
        "vad: the denoiser's mean voice probability in talk and in pauses;\n"
        "gate: the share of frames the automatic gate lets through in talk and in pauses (after "
        "its hold)\n\n",
        kTalkSettleFrames / 100);
    std::printf("%-30s %-7s %5s %9s %9s %9s %9s %6s %6s %7s %7s\n", "noise level (denoiser only)",
                "noise", "SNR", "SDR gain", "noise out", "speech", "SDR out", "vad", "vad", "gate",
                "gate");
    std::printf("%-30s %-7s %5s %9s %9s %9s %9s %6s %6s %7s %7s\n", "", "", "dB", "dB", "dB", "dB",
                "dB", "talk", "pause", "talk", "pause");
    for (NoiseKind kind : {NoiseKind::White, NoiseKind::Rumble})
        for (double snr : {5.0, 15.0}) {
            noise_figures("light", settings(false, false, 1, false), kind, snr);
            noise_figures("standard", settings(false, false, 2, false), kind, snr);
            noise_figures("strong (with the module NS)", settings(false, false, 3, false), kind,
                          snr);
        }
    return 0;
}
