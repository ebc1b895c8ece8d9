// The engine thread neither allocates nor locks while it runs (see thread_watch.hpp for how
// that is counted).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/testing/engine_stubs.hpp"
#include "media_engine/testing/thread_watch.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using media_engine::testing::NoModules;
using media_engine::testing::SilentPuller;
using namespace std::chrono_literals;
namespace watch = media_engine::testing::thread_watch;

// Runs on the engine thread: remembers which thread that is, and counts without locking.
class ThreadNotingSource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override {
        watch::watch_this_thread();
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> frames{0};
};

using Counts = watch::Counts;

// One running second after a second of warm-up, with every processing step on. A gate change
// sends a media event, which allocates: the gate is kept open for the count.
Counts count_running_second(std::shared_ptr<ModuleFactory> factory) {
    ProcessingSettings all;
    all.gate.mode = GateMode::Manual{-100.0f};
    all.noise_suppression = 3;
    auto phase = std::make_shared<std::atomic<std::uint64_t>>(0);
    VirtualIo io{[phase](std::span<float, kFrameSamples> frame) {
                     for (float& x : frame) {
                         const double t = static_cast<double>((*phase)++) / 48'000.0;
                         x = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
                     }
                 },
                 [](std::span<const float, kOutputBlockSamples>) {}};
    auto events = events::event_channel();
    auto started = AudioEngine::start_virtual(all, std::move(io), events.first, std::move(factory),
                                              std::make_shared<SilentPuller>());
    EXPECT_TRUE(started.has_value());
    if (!started) return {-1, -1};
    auto engine = std::move(*started);
    auto source = std::make_shared<ThreadNotingSource>();
    engine->handle().attach_source(source);
    engine->set_mic_test(true);

    std::this_thread::sleep_for(1s);  // warm-up: modules settle, the gate has opened
    EXPECT_GT(source->frames.load(), 0);
    const int frames_before = source->frames.load();
    watch::start();
    std::this_thread::sleep_for(1s);
    const Counts counts = watch::stop();
    EXPECT_GT(source->frames.load() - frames_before, 50);
    return counts;
}

TEST(EngineRealTime, TheEngineThreadNeitherAllocatesNorLocksWhileRunning) {
    ASSERT_NE(watch::real_lock(), nullptr);
    const Counts own = count_running_second(std::make_shared<NoModules>());
    EXPECT_EQ(own.allocations, 0);
    EXPECT_EQ(own.locks, 0);
}

// The WebRTC modules allocate nothing per frame either. They do take their own uncontended
// internal mutexes inside each call, which only replacing the library would avoid.
TEST(EngineRealTime, TheRealModulesAllocateNothingPerFrame) {
    const Counts real = count_running_second(make_module_factory());
    EXPECT_EQ(real.allocations, 0);
}

}  // namespace
