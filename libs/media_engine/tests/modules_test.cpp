#include "media_engine/audio/modules/modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Early in a call, both talking at once: the user says a phrase, the far end returns it (an echo
// participant) while the user says the next one. Phrases of 1.5 s every 2 s; each return starts
// 1.7 s after its phrase, so that it plays alone for 0.3 s and then over the next phrase.
struct DoubleTalk {
    static constexpr std::size_t kPhrases = 3;
    static constexpr std::size_t kPhraseFrames = 150;
    static constexpr std::size_t kPeriodFrames = 200;
    static constexpr std::size_t kReturnFrames = 170;
    static constexpr std::size_t kFrames = kPeriodFrames * (kPhrases - 1) + kReturnFrames + 30;
    static constexpr std::size_t kSamples = kFrames * kFrameSamples;

    // With echo: the speakers reach the microphone `delay_ms` later, `gain` down.
    DoubleTalk(float gain, int delay_ms)
        : near(kSamples), far(kSamples), echo(kSamples), out(kSamples) {
        Talker talker({.amplitude = 0.1, .breath = 0.002, .harmonics = 30});
        float fade = 0;
        for (std::size_t i = 0; i < kSamples; ++i) {
            const bool on = i / kFrameSamples < kPhrases * kPeriodFrames &&
                            i / kFrameSamples % kPeriodFrames < kPhraseFrames;
            fade = std::clamp(fade + (on ? 1.0f : -1.0f) / 480.0f, 0.0f, 1.0f);
            near[i] = talker.next() * fade;
        }
        const std::size_t ret = kReturnFrames * kFrameSamples;
        for (std::size_t i = ret; i < kSamples; ++i)
            far[i] =
                i - ret < kPeriodFrames * (kPhrases - 1) * kFrameSamples ? near[i - ret] : 0.0f;
        const std::size_t d = static_cast<std::size_t>(delay_ms) * 48;
        for (std::size_t i = d; i < kSamples; ++i) echo[i] = gain * far[i - d];

        Processor p(make_module_factory(), only(true, true, 0, false));
        Shared shared;
        auto [ref_in, ref_out] = make_ring(9'600);
        std::array<float, kFrameSamples> frame{};
        for (std::size_t f = 0; f < kFrames; ++f) {
            const std::size_t o = f * kFrameSamples;
            ref_in.push(std::span<const float>(far).subspan(o, kFrameSamples));
            p.drain_reference(ref_out);
            for (std::size_t i = 0; i < kFrameSamples; ++i) frame[i] = near[o + i] + echo[o + i];
            p.process(frame, shared, 0.0f);
            std::copy(frame.begin(), frame.end(), out.begin() + static_cast<long>(o));
        }
    }

    std::span<const float, kFrameSamples> at(const std::vector<float>& x, std::size_t f) const {
        return std::span<const float, kFrameSamples>(x.data() + f * kFrameSamples, kFrameSamples);
    }
    // Of the frames where both talk, the share that leaves no more than 6 dB under the near
    // speech alone.
    double near_share_passed(std::size_t k) const {
        int passed = 0, both = 0;
        for (std::size_t f = k * kPeriodFrames; f < (k + 1) * kPeriodFrames && f < kFrames; ++f) {
            const float l = level_db(at(near, f));
            if (l < -40.0f || level_db(at(far, f)) < -40.0f) continue;
            ++both;
            if (level_db(at(out, f)) >= l - 6.0f) ++passed;
        }
        return both ? static_cast<double>(passed) / both : 0.0;
    }
    // What is left of the echo where it plays alone, from the return of phrase `k`, in dB.
    double echo_residual_db(std::size_t k) const {
        double in = 0, left = 0;
        const std::size_t from = k * kPeriodFrames + kReturnFrames;
        for (std::size_t f = from; f < from + kPeriodFrames - kReturnFrames; ++f) {
            if (level_db(at(near, f)) > -70.0f) continue;
            in += energy(at(echo, f));
            left += energy(at(out, f));
        }
        return 10.0 * std::log10(std::max(left, 1e-12) / in);
    }

    std::vector<float> near, far, echo, out;
};

// On headphones nothing couples the speakers into the microphone: while both talk the user's
// second phrase must get through, although the canceller has had no time to learn that (its
// default start-up assumption let none of it through, and leaving the near-end state in each
// pause between words let 73 % of it through). On speakers, the same talk with the far end
// 10 dB down in the microphone: its echo must still be removed from its first return on.
TEST(AudioModules, DoubleTalkEarlyInACallPassesWithoutEchoAndTheEchoIsRemovedWithIt) {
    const DoubleTalk headphones(0.0f, 80);
    EXPECT_GE(headphones.near_share_passed(1), 0.8);
    for (int delay_ms : {40, 120}) {
        SCOPED_TRACE(delay_ms);
        const DoubleTalk speakers(0.316f, delay_ms);
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_LE(speakers.echo_residual_db(k), -12.0) << "return " << k + 1;
    }
}

// Whatever the voice, the input gain or the gain controller do, what is sent never reaches full
// scale: a loud first phrase right after the start, a steady loud tone with the manual gate, and
// a voice driven into clipping by the input gain with automatic gain off.
TEST(AudioModules, NothingSentReachesFullScale) {
    struct Case {
        const char* name;
        bool tone;
        float peak;  // of the input, full scale 1
        float input_gain;
        bool auto_gain;
        bool manual_gate;
    };
    const Case cases[] = {
        {"loud first phrase", false, 0.9f, 1.0f, true, false},
        {"steady tone", true, 0.5f, 1.0f, true, true},
        {"input gain into clipping", false, 0.5f, 4.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingSettings s;
        s.auto_gain = c.auto_gain;
        if (c.manual_gate) s.gate.mode = GateMode::Manual{-60.0f};
        Processor p(make_module_factory(), s);
        Shared shared;
        shared.input_gain.store(c.input_gain);
        Talker talker({.amplitude = 0.1, .breath = 0.002, .harmonics = 30});
        std::vector<float> in(300 * kFrameSamples);
        float in_peak = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = c.tone ? std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / 48'000.0f)
                           : talker.next();
            in_peak = std::max(in_peak, std::abs(in[i]));
        }
        int full_scale = 0;
        int sent_peak = 0;
        std::array<float, kFrameSamples> frame{};
        for (std::size_t f = 0; f < 300; ++f) {
            for (std::size_t i = 0; i < kFrameSamples; ++i)
                frame[i] = in[f * kFrameSamples + i] * c.peak / in_peak;
            p.process(frame, shared, 0.0f);
            for (std::int16_t x : p.outgoing(false)) {
                sent_peak = std::max(sent_peak, std::abs(int{x}));
                if (std::abs(int{x}) >= 32'000) ++full_scale;
            }
        }
        EXPECT_EQ(full_scale, 0) << "peak sent " << sent_peak;
        EXPECT_GE(sent_peak, 16'000) << "the voice still leaves loud";
    }
}

// The denoiser's voice probability feeds the automatic gate, and making one prints nothing: the
// terminal of a user who joins, tests the microphone or opens the audio settings stays quiet.
TEST(AudioModules, TheDenoiserTellsTalkFromNoiseAndPrintsNothing) {
    ::testing::internal::CaptureStderr();
    const std::unique_ptr<Denoiser> denoiser = make_module_factory()->make_denoiser();
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);  // about -40 dBFS
    Talker talker({.breath = 0.002, .harmonics = 30});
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
