// The peer of the audio benchmark: Debian's webrtc-audio-processing (0.3) with its echo
// canceller, noise suppressor, adaptive digital gain control and high-pass filter on one
// processing module, fed the same scene as Kestro's chain. Its symbols clash with those of the
// WebRTC build Kestro links, so it runs as a process of its own: one round per run, written to
// standard output for `audio_bench` to read. With `--echo-only` just the echo canceller and the
// high-pass filter run, to set the two echo cancellers side by side.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "scene.hpp"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

int main(int argc, char** argv) {
    using namespace bench_audio;
    const bool echo_only = argc > 1 && std::strcmp(argv[1], "--echo-only") == 0;
    const Scene scene = make_scene();

    webrtc::Config config;
    // The analog gain controller needs a microphone volume to steer; there is none here.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    // Every stream at 48 kHz mono from the start; left to the first frame, the reverse stream's
    // first call fails while the module still runs at its default rate.
    const webrtc::StreamConfig mono(48'000, 1);
    bool ok = apm->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}) == 0;
    ok = ok && apm->high_pass_filter()->Enable(true) == 0;
    ok = ok && apm->echo_cancellation()->Enable(true) == 0;
    if (!echo_only) {
        ok = ok && apm->noise_suppression()->Enable(true) == 0;
        ok = ok && apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) == 0;
        ok = ok && apm->gain_control()->Enable(true) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "audio_bench_peer: the processing module refused its settings\n");
        return 1;
    }

    auto frame_of = [](webrtc::AudioFrame& into, const float* from) {
        into.sample_rate_hz_ = 48'000;
        into.num_channels_ = 1;
        into.samples_per_channel_ = kFrame;
        for (std::size_t i = 0; i < kFrame; ++i) into.data_[i] = to_pcm(from[i]);
    };
    // Both streams are made 16-bit beforehand, as Kestro's chain hands its modules 16-bit frames
    // too (that chain's own conversions are timed with it).
    std::vector<webrtc::AudioFrame> far(kFrames);
    std::vector<webrtc::AudioFrame> mic(kFrames);
    double echo_in = 0;
    for (int f = 0; f < kFrames; ++f) {
        frame_of(far[f], scene.far.data() + f * kFrame);
        frame_of(mic[f], scene.mic.data() + f * kFrame);
        if (f >= kConvergedFrames && !near_talks(f)) echo_in += energy_pcm(mic[f].data_, kFrame);
    }

    int failures = 0;
    double echo_out = 0;
    Round round = time_round(
        [&](int f) {
            if (apm->ProcessReverseStream(&far[f]) != 0) ++failures;
            apm->set_stream_delay_ms(kEchoDelayMs);
            if (apm->ProcessStream(&mic[f]) != 0) ++failures;
        },
        [&](int f) {
            if (f >= kConvergedFrames && !near_talks(f))
                echo_out += energy_pcm(mic[f].data_, kFrame);
        });
    if (failures > 0) {
        std::fprintf(stderr, "audio_bench_peer: %d frames failed\n", failures);
        return 1;
    }
    round.echo_in = echo_in;
    round.echo_out = echo_out;
    write_round(std::cout, round);
    return 0;
}
