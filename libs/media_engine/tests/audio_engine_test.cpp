#include "media_engine/audio/audio_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "media_engine/audio/sfx.hpp"
#include "media_engine/audio/virtual_clock.hpp"
#include "media_engine/testing/engine_stubs.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using media_engine::testing::NoModules;
using media_engine::testing::SilentPuller;
using namespace std::chrono_literals;

class RecordingSource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t> samples) override {
        {
            std::lock_guard lock(mutex);
            ++frames;
            if (samples.size() != kFrameSamples) ++wrong_sizes;
            bool zero = std::all_of(samples.begin(), samples.end(), [](auto s) { return s == 0; });
            (zero ? zero_frames : voiced_frames)++;
        }
        arrived.notify_all();
    }
    // Waits until `n` frames have arrived since the last reset: on a loaded machine the engine
    // thread may deliver far fewer than one per 10 ms of the test's own clock.
    bool wait_frames(int n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return frames >= n; });
    }
    void reset() {
        std::lock_guard lock(mutex);
        frames = zero_frames = voiced_frames = wrong_sizes = 0;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    int frames = 0;
    int zero_frames = 0;
    int voiced_frames = 0;
    int wrong_sizes = 0;
};

// What the virtual devices hear and say, shared with the test thread.
struct Io {
    std::mutex mutex;
    float tone_amplitude = 0;  // of a 1 kHz capture tone; 0.1 is -20 dBFS rms... near enough
    std::uint64_t captured = 0;
    int capture_calls = 0;
    std::vector<float> left;
    std::vector<float> right;
};

VirtualIo virtual_io(const std::shared_ptr<Io>& io) {
    return VirtualIo{[io](std::span<float, kFrameSamples> frame) {
                         std::lock_guard lock(io->mutex);
                         ++io->capture_calls;
                         for (float& x : frame) {
                             const double t = static_cast<double>(io->captured++) / 48'000.0;
                             x = io->tone_amplitude *
                                 static_cast<float>(std::sin(2 * std::numbers::pi * 1'000 * t));
                         }
                     },
                     [io](std::span<const float, kOutputBlockSamples> block) {
                         std::lock_guard lock(io->mutex);
                         for (std::size_t i = 0; i < block.size(); i += 2) {
                             io->left.push_back(block[i]);
                             io->right.push_back(block[i + 1]);
                         }
                     }};
}

ProcessingSettings manual_gate(float threshold_db) {
    ProcessingSettings s;
    s.gate.mode = GateMode::Manual{threshold_db};
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    return s;
}

struct Running {
    explicit Running(const ProcessingSettings& s = manual_gate(-40.0f)) {
        auto started = AudioEngine::start_virtual(s, virtual_io(io), events.first,
                                                  std::make_shared<NoModules>(),
                                                  std::make_shared<SilentPuller>());
        EXPECT_TRUE(started.has_value());
        engine = std::move(*started);
        engine->handle().attach_source(source);
    }
    void set_tone(float amplitude) {
        std::lock_guard lock(io->mutex);
        io->tone_amplitude = amplitude;
    }
    std::shared_ptr<Io> io = std::make_shared<Io>();
    std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
    std::pair<events::EventSender, events::EventReceiver> events = events::event_channel();
    std::unique_ptr<AudioEngine> engine;
};

TEST(AudioEngine, StartsWithSilentLevelsAndClampsItsSetters) {
    Running r;
    const auto levels = r.engine->levels();
    EXPECT_EQ(levels.input_db, -100.0f);
    EXPECT_FALSE(levels.speaking);
    const auto& shared = *r.engine->handle().shared();
    const struct {
        float in, gain, volume;
    } cases[] = {{5.0f, 4.0f, 2.0f}, {-1.0f, 0.0f, 0.0f}, {2.5f, 2.5f, 2.0f}, {NAN, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        r.engine->set_input_gain(c.in);
        r.engine->set_output_volume(c.in);
        EXPECT_EQ(shared.input_gain.load(), c.gain);
        EXPECT_EQ(shared.output_volume.load(), c.volume);
    }
    const auto before = r.engine->settings();
    auto refused = r.engine->set_output_device("pulse:speakers");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fmt::format("{}", refused.error()), "voice error: the engine runs on virtual I/O");
    EXPECT_EQ(r.engine->settings(), before);
}

TEST(AudioEngine, SendsOneFramePerTenMillisecondsOpensOnAToneAndSilencesWhenMuted) {
    Running r;
    std::this_thread::sleep_for(100ms);  // the source is attached and the clock runs
    int calls_before;
    {
        std::lock_guard lock(r.io->mutex);
        r.source->reset();
        calls_before = r.io->capture_calls;
    }
    ASSERT_TRUE(r.source->wait_frames(50));
    // One frame for every 10 ms of input, whatever the machine's load did to the clock.
    {
        std::lock_guard io_lock(r.io->mutex);
        std::lock_guard lock(r.source->mutex);
        EXPECT_NEAR(r.source->frames, r.io->capture_calls - calls_before, 2.0);
        EXPECT_EQ(r.source->voiced_frames, 0);  // silence: the gate stays closed
        EXPECT_EQ(r.source->wrong_sizes, 0);
    }

    // A -20 dBFS tone (rms 0.1) against a -40 threshold opens the gate.
    r.set_tone(0.1f * std::numbers::sqrt2_v<float>);
    std::this_thread::sleep_for(200ms);
    auto event = r.events.second.receive_for(1s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<events::VoiceActivity>(*event), events::VoiceActivity{true});
    EXPECT_TRUE(r.engine->levels().speaking);
    EXPECT_NEAR(r.engine->levels().voice_db, -20.0f, 0.5f);
    {
        std::lock_guard lock(r.source->mutex);
        EXPECT_GT(r.source->voiced_frames, 0);
    }
    // A frame or two may have been processed before the engine thread saw the mute; every
    // frame after those is silence.
    r.engine->set_muted(true);
    r.source->reset();
    ASSERT_TRUE(r.source->wait_frames(5));
    r.source->reset();
    ASSERT_TRUE(r.source->wait_frames(11));
    std::lock_guard lock(r.source->mutex);
    EXPECT_EQ(r.source->voiced_frames, 0);
}

TEST(AudioEngine, TheMicrophoneTestPlaysTheProcessedVoice) {
    Running r;
    r.set_tone(0.2f);
    r.engine->set_mic_test(true);
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(r.io->mutex);
    float peak = 0;
    for (std::size_t i = r.io->left.size() / 2; i < r.io->left.size(); ++i)
        peak = std::max(peak, std::abs(r.io->left[i]));
    EXPECT_NEAR(peak, 0.2f, 0.01f);
    EXPECT_EQ(r.io->left, r.io->right);
}

TEST(AudioEngine, ASoundPlaysSampleExactOnBothChannels) {
    Running r;
    std::this_thread::sleep_for(50ms);
    const std::vector<float> join = sfx::samples(static_cast<std::uint8_t>(sfx::Kind::Join), 1.0f);
    ASSERT_FALSE(join.empty());
    r.engine->handle().play_sfx(join);
    std::this_thread::sleep_for(std::chrono::milliseconds(join.size() / 48 + 150));
    std::lock_guard lock(r.io->mutex);
    const auto& left = r.io->left;
    auto first = std::find_if(left.begin(), left.end(), [](float x) { return x != 0.0f; });
    ASSERT_NE(first, left.end());
    const std::size_t at = static_cast<std::size_t>(first - left.begin());
    // The sound may start with zero samples; align on its own first non-zero one.
    const std::size_t lead = static_cast<std::size_t>(
        std::find_if(join.begin(), join.end(), [](float x) { return x != 0.0f; }) - join.begin());
    ASSERT_GE(left.size(), at - lead + join.size());
    for (std::size_t i = 0; i < join.size(); ++i) {
        ASSERT_EQ(left[at - lead + i], join[i]) << i;
        ASSERT_EQ(r.io->right[at - lead + i], join[i]) << i;
    }
}

// The virtual clock's rule for the tick after one that was due at 0 and ended `ended` later.
TEST(AudioEngine, TheVirtualClockCatchesUpATickUpTo50msBehindAndMovesOneFurtherBehind) {
    using T = std::chrono::steady_clock::time_point;
    const T zero{};
    const struct {
        std::chrono::milliseconds ended;
        NextTick next;
    } cases[] = {
        {0ms, {zero + 10ms, true}},      // on time: wait for the next
        {9ms, {zero + 10ms, true}},      // still ahead
        {10ms, {zero + 10ms, false}},    // due now: at once
        {40ms, {zero + 10ms, false}},    // 30 ms behind: caught up
        {60ms, {zero + 10ms, false}},    // 50 ms behind: still caught up
        {61ms, {zero + 61ms, false}},    // 51 ms behind: skipped to now
        {150ms, {zero + 150ms, false}},  // a long stall: skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ended.count());
        EXPECT_EQ(next_virtual_tick(zero, zero + c.ended), c.next);
    }
}

// A clock that moves only when the loop sleeps or a tick takes time.
struct DrivenTickClock final : PaceClock {
    time_point at{};
    time_point now() override { return at; }
    void sleep_until(time_point t) override { at = std::max(at, t); }
};

// A stall of up to 60 ms leaves the next tick at most 50 ms behind, which is caught up, so no
// 10 ms tick is lost; a longer one is skipped. Counted exactly on a driven clock.
TEST(AudioEngine, TheVirtualClockCatchesUpShortStallsAndSkipsLongOnes) {
    // Three stalls 100 ms of calls apart, in one second of ticks: a skipped stall of s ms
    // loses the ticks it covered.
    const struct {
        int stall_ms;
        int lost_ticks;
    } cases[] = {{45, 0}, {60, 0}, {61, 15}, {150, 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stall_ms);
        DrivenTickClock clock;
        const auto end = clock.at + 1s;
        std::atomic<bool> stop{false};
        int calls = 0;
        int stalls = 3;
        run_virtual_ticks(stop, clock, [&] {
            if (clock.at >= end) {
                stop = true;
                return;
            }
            ++calls;
            if (stalls > 0 && calls % 10 == 0) {
                --stalls;
                clock.at += std::chrono::milliseconds(c.stall_ms);
            }
        });
        EXPECT_EQ(stalls, 0);
        EXPECT_EQ(calls, 100 - c.lost_ticks);
    }
}

TEST(AudioEngine, DroppingTheEngineReturnsPromptly) {
    // The best of three drops: one slow drop on a loaded machine is the scheduler's, three are
    // the engine's.
    auto best = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3 && best >= 100ms; ++attempt) {
        Running r;
        std::this_thread::sleep_for(50ms);
        const auto from = std::chrono::steady_clock::now();
        r.engine.reset();
        best = std::min(best, std::chrono::steady_clock::now() - from);
    }
    EXPECT_LT(best, 100ms);
}

}  // namespace
