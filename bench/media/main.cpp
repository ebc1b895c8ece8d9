// The voice gate runs once per 10 ms frame on the engine thread, whose whole processing budget
// is about 200 µs a frame; the goal for the gate is under 1 µs a call. The sampler runs once a
// second per voice session over a typical report list.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media_engine/audio/gate.hpp"
#include "media_engine/stats.hpp"

namespace {

using namespace media_engine;

// A minute of room noise with speech bursts and a voice probability, as the loop would see it.
std::vector<audio::GateInput> frames(bool with_vad) {
    std::vector<audio::GateInput> out;
    std::uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (int i = 0; i < 6000; ++i) {
        const bool speech = (i / 150) % 3 == 1;
        audio::GateInput in;
        in.level_db = (speech ? -28.0f : -62.0f) + noise() * 6.0f;
        in.has_vad = with_vad;
        in.vad = speech ? 0.7f + noise() * 0.3f : noise() * 0.2f;
        in.ptt = speech;
        out.push_back(in);
    }
    return out;
}

void run_gate(benchmark::State& state, audio::GateMode mode, bool with_vad) {
    const auto input = frames(with_vad);
    audio::VoiceGate gate(mode);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.process(input[i]));
        if (++i == input.size()) i = 0;
    }
    state.SetLabel("one 10 ms frame");
}

void GateAutoLevelOnly(benchmark::State& s) {
    run_gate(s, {}, false);
}
void GateAutoWithVoiceProbability(benchmark::State& s) {
    run_gate(s, {}, true);
}
void GateManual(benchmark::State& s) {
    run_gate(s, {audio::GateMode::Manual{-40.0f}}, false);
}
void GatePushToTalk(benchmark::State& s) {
    run_gate(s, {audio::GateMode::PushToTalk{200}}, false);
}

// What one tick of a session that shares a screen and watches one stream delivers: both
// connections' reports, most of them of types the sampler skips.
std::vector<stats::Report> reports(std::uint64_t tick) {
    using namespace stats;
    std::vector<Report> r;
    for (int i = 0; i < 12; ++i) r.push_back(OtherReport{});  // codecs, tracks, transports
    r.push_back(CandidatePair{tick * 40'000, tick * 2'000, 0.031});
    r.push_back(CandidatePair{0, 0, 0});
    OutboundRtp screen;
    screen.kind = "video";
    screen.frames_sent = tick * 30;
    screen.frames_encoded = tick * 30;
    screen.bytes_sent = tick * 300'000;
    screen.frame_width = 1920;
    screen.frame_height = 1080;
    screen.target_bitrate = 2'500'000;
    screen.encoder_implementation = "OpenH264";
    r.push_back(screen);
    OutboundRtp mic;
    mic.kind = "audio";
    r.push_back(mic);
    r.push_back(RemoteInboundRtp{"audio", 0.01});
    r.push_back(CandidatePair{tick * 1'000, tick * 400'000, 0.029});
    for (int p = 0; p < 4; ++p) {
        InboundRtp voice;
        voice.kind = "audio";
        voice.packets_received = tick * 50;
        voice.packets_lost = static_cast<std::int64_t>(tick / 10);
        voice.jitter = 0.004;
        voice.jitter_buffer_delay = tick * 2.0;
        voice.jitter_buffer_emitted_count = tick * 48'000;
        r.push_back(voice);
    }
    InboundRtp stream;
    stream.kind = "video";
    stream.frames_decoded = tick * 30;
    stream.bytes_received = tick * 350'000;
    stream.packets_received = tick * 300;
    stream.frame_width = 1920;
    stream.frame_height = 1080;
    r.push_back(stream);
    return r;
}

void SamplerTick(benchmark::State& state) {
    std::vector<std::vector<stats::Report>> ticks;
    for (std::uint64_t t = 1; t <= 64; ++t) ticks.push_back(reports(t));
    stats::StatsSampler sampler;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampler.sample(ticks[i], 1.0f, 30.0f));
        if (++i == ticks.size()) i = 0;
    }
    state.SetLabel("23 reports");
}

}  // namespace

BENCHMARK(GateAutoLevelOnly);
BENCHMARK(GateAutoWithVoiceProbability);
BENCHMARK(GateManual);
BENCHMARK(GatePushToTalk);
BENCHMARK(SamplerTick);

BENCHMARK_MAIN();
