/*
 * Tests the voice chain by swapping its signal modules for fakes whose effect on a frame is known
 * in advance. A Chain owns a fake factory, a Processor built from it, the Shared values and one
 * frame. A test sets the fakes' knobs, runs frames through, then compares the samples left in the
 * frame, the gate's state and the one log that the factory and its fakes write to. Because that
 * log is shared, it shows the order of calls across modules as well as which were made.
 * Reconfiguring is tested the same way: what the log gains is what was rebuilt.
 */
#include "media_engine/audio/processor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace media_engine::audio;
using Log = std::vector<std::string>;
// The share of untouched input in the output at noise level 1, the denoiser supplying the other
// 0.7. The expected samples below are computed from it, so it has to agree with the mix the
// processor makes.
constexpr float kLightDryShare = 0.3f;

// Fakes that record every call into one shared log, in order, under the name of the module's
// role. Each can be told to fail or to change the frame in a recognisable way.
class RecordingModule final : public AudioModule {
  public:
    RecordingModule(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
    bool process_stream(std::span<std::int16_t, kFrameSamples> pcm) noexcept override {
        log_.push_back(name_ + ".process");
        if (fail) return false;
        // Integer addition in 16-bit units, so a test can tell from the output that the module
        // ran: 1000 added to silence reads back as 1000/32768.
        for (auto& s : pcm) s = static_cast<std::int16_t>(s + add);
        return true;
    }
    bool process_reverse_stream(
        std::span<const std::int16_t, kFrameSamples> pcm) noexcept override {
        // Only the first sample is logged, which identifies a block only if the test fills the
        // whole block with one value.
        log_.push_back(name_ + ".reverse " + std::to_string(pcm[0]));
        return true;
    }
    bool set_stream_delay_ms(int ms) noexcept override {
        log_.push_back(name_ + ".delay " + std::to_string(ms));
        return true;
    }
    bool fail = false;
    int add = 0;

  private:
    std::string name_;
    Log& log_;
};

// Stands in for the denoiser with a plain delay line: the queue starts with `delay` zeros and
// keeps that length between frames, so an input sample comes out exactly `delay` samples later,
// also across a frame boundary.
class RecordingDenoiser final : public Denoiser {
  public:
    RecordingDenoiser(Log& log, std::size_t delay) : log_(log), history_(delay, 0.0f) {}
    std::size_t delay_samples() const noexcept override { return history_.size(); }
    // "Suppresses" by keeping a share of the input, as late as the delay says.
    float process_frame(std::span<const float, kFrameSamples> in,
                        std::span<float, kFrameSamples> out) noexcept override {
        log_.push_back("denoiser");
        last_in = in[0];
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            // Pushing before reading is what makes a delay of 0 work: the queue is then empty
            // between samples, and front() is the sample just added.
            history_.push_back(in[i]);
            out[i] = history_.front() * keep;
            history_.pop_front();
        }
        return vad;
    }
    float keep = 0.0f;  // what the "suppression" leaves of the input
    float vad = 0.9f;
    float last_in = 0;

  private:
    Log& log_;
    std::deque<float> history_;
};

class RecordingFactory final : public ModuleFactory {
  public:
    explicit RecordingFactory(std::size_t denoiser_delay = 0) : denoiser_delay_(denoiser_delay) {}
    std::unique_ptr<AudioModule> make_module(const AudioModule::Switches& s) override {
        // A module's role is worked out from its switches. High-pass alone also counts as "echo",
        // since the processor puts that filter in the same module as echo cancellation.
        std::string name = s.echo_cancellation || s.high_pass ? "echo"
                           : s.noise_suppression              ? "noise"
                                                              : "agc";
        log.push_back("make " + name);
        made.push_back(s);
        return std::make_unique<RecordingModule>(name, log);
    }
    std::unique_ptr<Denoiser> make_denoiser() override {
        log.push_back("make denoiser");
        return std::make_unique<RecordingDenoiser>(log, denoiser_delay_);
    }
    Log log;
    // The switches of each module in the order made. Denoisers are not in it, so its indices run
    // behind those of the log: "make noise" is the log's fourth entry but made[2].
    std::vector<AudioModule::Switches> made;

  private:
    std::size_t denoiser_delay_;
};

ProcessingSettings all_on(std::uint8_t noise = 3) {
    ProcessingSettings s;
    s.gate.mode = GateMode::Manual{-40.0f};
    s.noise_suppression = noise;
    return s;
}

struct Chain {
    explicit Chain(const ProcessingSettings& s, std::size_t denoiser_delay = 0)
        : factory(std::make_shared<RecordingFactory>(denoiser_delay)), processor(factory, s) {
        // Drops the entries from construction, so that a test sees only what its own calls cause.
        // `made` is not cleared, which is why tests read its last element.
        factory->log.clear();
    }
    // Declared before the processor because the processor is built from it, and destroyed after
    // it, because the fakes write to a log that lives in the factory.
    std::shared_ptr<RecordingFactory> factory;
    Processor processor;
    Shared shared;
    std::array<float, kFrameSamples> frame{};

    // Fills the frame with one value, which makes its level easy to state: 0.1 is -20 dBFS, by
    // peak and by RMS alike. The frame is processed in place, so afterwards it holds the output.
    GateChange run(float value) {
        frame.fill(value);
        return processor.process(frame, shared, 0.0f);
    }
    // The processor gives out const pointers, but the factory made the objects non-const, so
    // casting const away to turn a knob is well defined. The module must exist, and the reference
    // ends with it: fetch it again after a configure() that rebuilds it.
    RecordingModule& module(const AudioModule* m) {
        return *const_cast<RecordingModule*>(static_cast<const RecordingModule*>(m));
    }
    RecordingDenoiser& denoiser() {
        return *const_cast<RecordingDenoiser*>(
            static_cast<const RecordingDenoiser*>(processor.denoiser()));
    }
};

TEST(Processor, BuildsWhatTheSettingsAskForWithTheRightSwitches) {
    auto factory = std::make_shared<RecordingFactory>();
    Processor p(factory, all_on());
    // The order of building is not the order of processing: gain control is made second but runs
    // last.
    EXPECT_EQ(factory->log, (Log{"make echo", "make agc", "make denoiser", "make noise"}));
    EXPECT_EQ(factory->made[0],
              (AudioModule::Switches{.echo_cancellation = true, .high_pass = true}));
    EXPECT_EQ(factory->made[1], (AudioModule::Switches{.gain_control = true}));
    EXPECT_EQ(factory->made[2], (AudioModule::Switches{.noise_suppression = true}));

    ProcessingSettings off;
    off.echo_cancellation = off.auto_gain = off.high_pass = false;
    off.noise_suppression = 0;
    auto empty = std::make_shared<RecordingFactory>();
    Processor none(empty, off);
    EXPECT_TRUE(empty->log.empty());
    EXPECT_EQ(none.echo(), nullptr);
}

TEST(Processor, RunsEchoThenDenoiserThenNoiseThenGainControl) {
    Chain c(all_on());
    c.shared.input_latency_ms.store(10.0f);
    c.shared.output_latency_ms.store(20.0f);
    c.run(0.1f);
    // The delay is 10 + 20 ms of latency plus the 10 ms of one frame. It has to reach the
    // canceller before the frame it applies to.
    EXPECT_EQ(c.factory->log,
              (Log{"echo.delay 40", "echo.process", "denoiser", "noise.process", "agc.process"}));
}

TEST(Processor, StreamDelayAddsLatenciesResamplerAndOneFrameWithinLimits) {
    const struct {
        float in, out, resampler;
        // The sums are 40, 610, 45.9 and -90 ms: the second is capped at 500, the third loses its
        // fraction, the last is raised to 0.
        int ms;
    } cases[] = {{10, 20, 0, 40}, {300, 300, 0, 500}, {10, 20, 5.9f, 45}, {-100, 0, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(stream_delay_ms(c.in, c.out, c.resampler), c.ms);
}

TEST(Processor, ChangingOnlyGainControlLeavesTheOtherModulesAndTheGateAlone) {
    Chain c(all_on());
    // The default of 0 would leave nothing but silence after the denoiser.
    c.denoiser().keep = 1.0f;
    c.run(0.5f);  // -6 dBFS against a -40 threshold: open
    ASSERT_TRUE(c.processor.gate().is_open());
    const AudioModule* echo = c.processor.echo();
    const AudioModule* noise = c.processor.noise();
    const Denoiser* denoiser = c.processor.denoiser();
    const auto hold = c.processor.gate().hold();
    c.factory->log.clear();

    ProcessingSettings s = all_on();
    s.auto_gain = false;
    c.processor.configure(s);
    // Equal pointers alone would not prove that a module was kept, as a new one can land at a
    // freed address. The empty log rules that out.
    EXPECT_TRUE(c.factory->log.empty());
    EXPECT_EQ(c.processor.agc(), nullptr);
    EXPECT_EQ(c.processor.echo(), echo);
    EXPECT_EQ(c.processor.noise(), noise);
    EXPECT_EQ(c.processor.denoiser(), denoiser);
    EXPECT_TRUE(c.processor.gate().is_open());
    EXPECT_EQ(c.processor.gate().hold(), hold);

    s.auto_gain = true;
    c.processor.configure(s);
    EXPECT_EQ(c.factory->log, (Log{"make agc"}));
}

// Levels 1 and 2 use the denoiser alone, level 3 adds the noise module, and level 0 has neither.
// The test reads the log because a replaced denoiser may reuse the old one's address.
TEST(Processor, EveryNoiseLevelChangeMakesAFreshDenoiser) {
    Chain c(all_on(2));
    EXPECT_EQ(c.processor.noise(), nullptr);
    c.processor.configure(all_on(3));
    EXPECT_EQ(c.factory->log, (Log{"make denoiser", "make noise"}));
    c.factory->log.clear();
    c.processor.configure(all_on(1));
    EXPECT_EQ(c.factory->log, (Log{"make denoiser"}));
    EXPECT_EQ(c.processor.noise(), nullptr);
    c.factory->log.clear();
    c.processor.configure(all_on(0));
    EXPECT_TRUE(c.factory->log.empty());
    EXPECT_EQ(c.processor.denoiser(), nullptr);
}

TEST(Processor, EchoModuleFollowsEchoCancellationAndHighPass) {
    Chain c(all_on());
    ProcessingSettings s = all_on();
    s.echo_cancellation = false;
    c.processor.configure(s);
    EXPECT_EQ(c.factory->log, (Log{"make echo"}));
    EXPECT_EQ(c.factory->made.back(), (AudioModule::Switches{.high_pass = true}));
    s.high_pass = false;
    c.processor.configure(s);
    EXPECT_EQ(c.processor.echo(), nullptr);
}

TEST(Processor, NoiseLevelsMixTheDryShareAndHandTheGateTheVoiceProbability) {
    const struct {
        std::uint8_t level;
        float out;
    } cases[] = {{0, 0.25f}, {1, 0.075f}, {2, 0.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.level));
        ProcessingSettings s;
        s.echo_cancellation = s.auto_gain = s.high_pass = false;
        s.noise_suppression = k.level;
        Chain c(s);
        c.run(0.25f);
        EXPECT_NEAR(c.frame[0], k.out, 1e-6);
        if (k.level) {
            // The denoiser takes floats on the 16-bit scale, not -1 to 1: 0.25 arrives as 8192.
            // Level 0 has no denoiser to ask, hence the condition.
            EXPECT_EQ(c.denoiser().last_in, 0.25f * 32768.0f);
        }
    }
}

// An impulse through the light level comes out once, at the denoiser's delay, as what the
// denoiser left of it plus the dry share; mixed undelayed, the dry share would be a second copy
// that early (a comb filter on every voice). The delays cross frame boundaries.
TEST(Processor, LightLevelMixesTheDryShareInAtTheDenoisersDelay) {
    ProcessingSettings light;
    light.echo_cancellation = light.auto_gain = light.high_pass = false;
    light.noise_suppression = 1;
    // Ten samples before the end of a 480-sample frame, so a delay of 100 already puts the impulse
    // in the second frame, at sample 90. The longest delay puts it at 1170, well within the four
    // frames collected.
    constexpr std::size_t kAt = 470;
    for (std::size_t delay : {0u, 100u, 480u, 700u}) {
        SCOPED_TRACE(delay);
        Chain c(light, delay);
        c.denoiser().keep = 0.5f;
        std::vector<float> out;
        for (int f = 0; f < 4; ++f) {
            c.frame.fill(0.0f);
            if (f == 0) c.frame[kAt] = 0.5f;
            c.processor.process(c.frame, c.shared, 0.0f);
            out.insert(out.end(), c.frame.begin(), c.frame.end());
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The denoiser leaves 0.25 of the 0.5 impulse; 0.7 of that plus 0.3 of the dry 0.5 is
            // 0.325, which is 0.5 * 0.65. Every other sample must be silent.
            const float want = i == kAt + delay ? 0.5f * (0.5f + 0.5f * kLightDryShare) : 0.0f;
            ASSERT_NEAR(out[i], want, 1e-6) << "sample " << i;
        }
    }

    // A fresh denoiser starts from silence, and so does the dry share beside it.
    Chain c(light, 100);
    c.frame.fill(0.0f);
    c.frame[kAt] = 0.5f;
    c.processor.process(c.frame, c.shared, 0.0f);
    ProcessingSettings standard = light;
    standard.noise_suppression = 2;
    // Going to level 2 and back replaces the denoiser twice. The new one has keep at 0, so a dry
    // delay line carried over would show as 0.15 at sample 90 of the next frame.
    c.processor.configure(standard);
    c.processor.configure(light);
    c.run(0.0f);
    for (float x : c.frame) ASSERT_EQ(x, 0.0f);
}

TEST(Processor, InputGainWithinOneStepOfUnityLeavesSamplesBitIdentical) {
    ProcessingSettings s;
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    // The second gain is the next float above 1. Multiplying by it would move 0.3 by one step, so
    // the exact comparison shows that such a gain is skipped.
    for (float g : {1.0f, 1.0000001f}) {
        Chain c(s);
        c.shared.input_gain.store(g);
        c.run(0.3f);
        EXPECT_EQ(c.frame[0], 0.3f);
    }
    Chain c(s);
    c.shared.input_gain.store(2.0f);
    c.run(0.05f);
    // Doubling a float is exact, so equality holds here too. The levels below are taken after the
    // gain: 0.05 alone would read about -26 dB.
    EXPECT_EQ(c.frame[0], 0.1f);
    EXPECT_NEAR(c.shared.input_db.load(), -20.0f, 1e-4);
    EXPECT_NEAR(c.shared.voice_db.load(), -20.0f, 1e-4);
}

// Full-scale input is sent under full scale; once it is over, the gain comes back within a few
// frames and the frames are untouched again.
TEST(Processor, PeaksAreLimitedUnderFullScaleAndTheLimiterLetsGoAfterwards) {
    ProcessingSettings s;
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    // A threshold this low keeps the gate open for these frames. A closed gate sends zeros, which
    // would pass the check on outgoing samples without testing the limiter.
    s.gate.mode = GateMode::Manual{-60.0f};
    Chain c(s);
    for (float loud : {1.0f, -3.0f}) {
        c.run(loud);
        for (float x : c.frame) ASSERT_LE(std::abs(x), 0.8f);
        for (std::int16_t x : c.processor.outgoing(false)) ASSERT_LT(std::abs(int{x}), 32'000);
    }
    int frames = 0;
    do {
        c.run(0.3f);
        ASSERT_LE(c.frame.back(), 0.3f);
        // Bounds the wait to 49 frames, about half a second, so a gain that never returns to
        // exactly 1 fails the test instead of hanging it.
        ASSERT_LT(++frames, 50);
    } while (c.frame.back() != 0.3f);
    EXPECT_GE(frames, 2);  // a release, not a jump
    c.run(0.3f);
    for (float x : c.frame) ASSERT_EQ(x, 0.3f);
}

// Echo cancellation is left on by default, so the echo module is the only one in the chain and the
// output shows its effect alone.
TEST(Processor, AFailingModuleLeavesTheFrameAsItWas) {
    ProcessingSettings s;
    s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    Chain c(s);
    auto& echo = c.module(c.processor.echo());
    echo.add = 1000;
    c.run(0.0f);
    EXPECT_EQ(c.frame[0], 1000.0f / 32768.0f);
    echo.fail = true;
    c.run(0.0f);
    EXPECT_EQ(c.frame[0], 0.0f);
}

TEST(Processor, ReferenceBlocksReachTheCancellerOnlyWhenCancellationIsOn) {
    auto [in, out] = make_ring(9'600);
    std::vector<float> samples(1'000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i < 480 ? 0.5f : 0.25f;
    in.push(samples);
    Chain c(all_on());
    c.processor.drain_reference(out);
    // The 1,000 samples hold two whole blocks of 480, one at 0.5 and one at 0.25, which are 16384
    // and 8192 as 16-bit values. The other 40 wait in the ring for the rest of their block.
    EXPECT_EQ(c.factory->log, (Log{"echo.reverse 16384", "echo.reverse 8192"}));
    EXPECT_EQ(out.available(), 40u);

    // High-pass alone: blocks are still taken, so the ring never backs up, but not consumed.
    ProcessingSettings s = all_on();
    s.echo_cancellation = false;
    Chain hp(s);
    in.push(samples);
    hp.processor.drain_reference(out);
    EXPECT_TRUE(hp.factory->log.empty());
    // The 40 left over from before and the 1,000 new samples make 1,040; two blocks are taken and
    // 80 remain.
    EXPECT_EQ(out.available(), 80u);
}

TEST(Processor, OnlyAnOpenUnmutedGateSendsAndTheMicTestHearsOnlyAnOpenGate) {
    ProcessingSettings s;
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    s.gate.mode = GateMode::Manual{-40.0f};
    Chain c(s);
    auto [ring_in, ring_out] = make_ring(kFrameSamples * 2);
    std::array<float, kFrameSamples> heard{};

    EXPECT_EQ(c.run(0.001f), GateChange::Unchanged);  // -60 dBFS: closed
    EXPECT_EQ(c.processor.outgoing(false)[0], 0);
    c.processor.write_mic_test(c.frame, ring_in);
    // This also empties the ring, so that the open frames below find room for exactly two.
    ring_out.pop(heard);
    EXPECT_EQ(heard[0], 0.0f);

    EXPECT_EQ(c.run(0.1f), GateChange::Opened);  // -20 dBFS
    // 0.1 * 32768 is 3276.8, rounded to the nearest integer. Muting on the next line silences only
    // what is sent: the microphone test still hears the frame.
    EXPECT_EQ(c.processor.outgoing(false)[0], 3277);
    EXPECT_EQ(c.processor.outgoing(true)[0], 0);  // muted
    c.processor.write_mic_test(c.frame, ring_in);
    c.processor.write_mic_test(c.frame, ring_in);
    c.processor.write_mic_test(c.frame, ring_in);  // no room left: discarded
    EXPECT_EQ(ring_out.available(), 960u);
    ring_out.pop(heard);
    EXPECT_EQ(heard[0], 0.1f);
}

TEST(Processor, GateResetsOnlyWhenTheModeOrItsPayloadChanges) {
    ProcessingSettings s;
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    s.gate.mode = GateMode::Manual{-40.0f};
    Chain c(s);
    c.run(0.1f);
    ASSERT_TRUE(c.processor.gate().is_open());
    c.processor.configure(s);  // the same threshold
    EXPECT_TRUE(c.processor.gate().is_open());
    s.gate.mode = GateMode::Manual{-30.0f};
    c.processor.configure(s);
    EXPECT_FALSE(c.processor.gate().is_open());

    s.gate.mode = GateMode::PushToTalk{200};
    c.processor.configure(s);
    c.shared.push_to_talk.store(true);
    // The held key opens the gate even on silence, as push-to-talk does not go by level.
    c.run(0.0f);
    ASSERT_TRUE(c.processor.gate().is_open());
    c.processor.configure(s);
    EXPECT_TRUE(c.processor.gate().is_open());
    s.gate.mode = GateMode::PushToTalk{300};
    c.processor.configure(s);
    // The key is still held, yet a new release time resets the gate to closed; it can open again
    // only when a later frame is processed.
    EXPECT_FALSE(c.processor.gate().is_open());
}

}  // namespace
