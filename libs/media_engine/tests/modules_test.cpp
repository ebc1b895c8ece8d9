#include "media_engine/audio/modules/modules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>
#include <vector>

#include "media_engine/audio/samples.hpp"
#include "media_engine/testing/engine_stubs.hpp"
#include "media_engine/testing/lag.hpp"
#include "media_engine/testing/talker.hpp"

namespace {

using namespace media_engine::audio;

ProcessingSettings only(bool echo, bool high_pass, std::uint8_t noise, bool gain) {
    ProcessingSettings s;
    s.gate.mode = GateMode::Manual{-100.0f};
    s.echo_cancellation = echo;
    s.high_pass = high_pass;
    s.noise_suppression = noise;
    s.auto_gain = gain;
    return s;
}

using media_engine::testing::energy;
using media_engine::testing::Talker;

TEST(AudioModules, EveryModuleTheSettingsAskForIsBuilt) {
    Processor p(make_module_factory(), only(true, true, 3, true));
    EXPECT_NE(p.echo(), nullptr);
    EXPECT_NE(p.noise(), nullptr);
    EXPECT_NE(p.agc(), nullptr);
    EXPECT_NE(p.denoiser(), nullptr);
}

// The far end is played, and reaches the microphone again 40 ms later, 10 dB down; after the
// canceller converged the echo must be at least 20 dB further down.
TEST(AudioModules, EchoCancellationRemovesADelayedAttenuatedEcho) {
    Processor p(make_module_factory(), only(true, true, 0, false));
    Shared shared;
    shared.input_latency_ms.store(10.0f);
    shared.output_latency_ms.store(20.0f);  // with one frame: the 40 ms of the echo path

    auto [ref_in, ref_out] = media_engine::audio::make_ring(9'600);
    Talker talker;
    std::deque<float> path(40 * 48, 0.0f);  // 40 ms of echo path
    std::array<float, kFrameSamples> far{};
    std::array<float, kFrameSamples> near{};
    double in_energy = 0;
    double out_energy = 0;
    constexpr int kFrames = 1'000;  // 10 s
    for (int f = 0; f < kFrames; ++f) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            far[i] = talker.next();
            path.push_back(far[i]);
            near[i] = 0.316f * path.front();
            path.pop_front();
        }
        ref_in.push(far);
        p.drain_reference(ref_out);
        if (f >= kFrames - 300) in_energy += energy(near);
        p.process(near, shared, 0.0f);
        if (f >= kFrames - 300) out_energy += energy(near);
    }
    const double erle_db = 10.0 * std::log10(in_energy / std::max(out_energy, 1e-12));
    EXPECT_GE(erle_db, 20.0) << "echo return loss enhancement " << erle_db << " dB";
}

// The denoiser's voice probability feeds the automatic gate, and making one prints nothing: the
// terminal of a user who joins, tests the microphone or opens the audio settings stays quiet.
TEST(AudioModules, TheDenoiserTellsTalkFromNoiseAndPrintsNothing) {
    ::testing::internal::CaptureStderr();
    const std::unique_ptr<Denoiser> denoiser = make_module_factory()->make_denoiser();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);  // about -40 dBFS
    Talker talker({.breath = 0.002});
    std::array<float, kFrameSamples> in{};
    std::array<float, kFrameSamples> out{};
    double noise_p = 0, talk_p = 0;
    for (int f = 0; f < 400; ++f) {
        const bool talking = f >= 200;
        for (float& x : in) x = noise(rng) + (talking ? talker.next() * 32768.0f : 0.0f);
        const float p = denoiser->process_frame(in, out);
        if (f >= 100 && f < 200) noise_p += p / 100;
        if (f >= 300) talk_p += p / 100;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Under the automatic gate's bar for opening on noise, well over it on talk.
    EXPECT_LT(noise_p, 0.6);
    EXPECT_GT(talk_p, 0.8);
}

TEST(AudioModules, EachNoiseSuppressorLowersSteadyNoise) {
    for (std::uint8_t level : {2, 3}) {
        SCOPED_TRACE(int(level));
        Processor p(make_module_factory(), only(false, false, level, false));
        Shared shared;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        std::array<float, kFrameSamples> frame{};
        double in_energy = 0;
        double out_energy = 0;
        for (int f = 0; f < 300; ++f) {
            for (float& x : frame) x = noise(rng);
            if (f >= 200) in_energy += energy(frame);
            p.process(frame, shared, 0.0f);
            if (f >= 200) out_energy += energy(frame);
        }
        EXPECT_GE(10.0 * std::log10(in_energy / out_energy), 6.0);
    }
}

// The real denoiser's output lags its input by the delay it reports, so that at the light level
// the dry share lands on the denoised signal: the output then matches the input at that lag
// alone, where an undelayed dry share would be a second, earlier copy.
TEST(AudioModules, TheDenoiserLagsByItsReportedDelayAndTheLightLevelStaysOneCopy) {
    for (std::uint8_t level : {1, 2}) {
        SCOPED_TRACE(int(level));
        Processor p(make_module_factory(), only(false, false, level, false));
        const std::size_t delay = p.denoiser()->delay_samples();
        Shared shared;
        media_engine::testing::Sweep sweep;
        std::vector<float> in, out;
        std::array<float, kFrameSamples> frame{};
        for (int f = 0; f < 200; ++f) {
            for (float& x : frame) x = sweep.next();
            if (f >= 100) in.insert(in.end(), frame.begin(), frame.end());
            p.process(frame, shared, 0.0f);
            if (f >= 100) out.insert(out.end(), frame.begin(), frame.end());
        }
        using media_engine::testing::correlation_at;
        EXPECT_EQ(media_engine::testing::best_lag(in, out, 1'000), delay);
        EXPECT_GE(correlation_at(in, out, delay), 0.9);
        EXPECT_LT(std::abs(correlation_at(in, out, 0)), 0.1);
    }
}

}  // namespace
