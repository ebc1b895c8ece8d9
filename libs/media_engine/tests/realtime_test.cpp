// Counts the allocations and mutex locks the engine thread makes while it runs: the binary's
// own operator new and pthread_mutex_lock count calls from the watched thread, and forward to
// the real ones.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/testing/engine_stubs.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<pthread_t> g_watched{};
std::atomic<int> g_allocations{0};
std::atomic<int> g_locks{0};

bool on_watched_thread() noexcept {
    return g_watching.load(std::memory_order_relaxed) &&
           pthread_equal(pthread_self(), g_watched.load(std::memory_order_relaxed));
}

using LockFn = int (*)(pthread_mutex_t*);
// Looked up at the first lock, which may come from another library's start-up code.
LockFn real_lock() noexcept {
    static std::atomic<LockFn> found{nullptr};
    LockFn f = found.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        found.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace

void* operator new(std::size_t size) {
    if (on_watched_thread()) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (on_watched_thread()) g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (on_watched_thread()) g_locks.fetch_add(1, std::memory_order_relaxed);
    return real_lock()(m);
}

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using media_engine::testing::NoModules;
using media_engine::testing::SilentPuller;
using namespace std::chrono_literals;

// Runs on the engine thread: remembers which thread that is, and counts without locking.
class ThreadNotingSource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override {
        g_watched.store(pthread_self(), std::memory_order_relaxed);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> frames{0};
};

struct Counts {
    int allocations;
    int locks;
};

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
    g_allocations = 0;
    g_locks = 0;
    const int frames_before = source->frames.load();
    g_watching = true;
    std::this_thread::sleep_for(1s);
    g_watching = false;
    EXPECT_GT(source->frames.load() - frames_before, 50);
    return {g_allocations.load(), g_locks.load()};
}

TEST(EngineRealTime, TheEngineThreadNeitherAllocatesNorLocksWhileRunning) {
    ASSERT_NE(real_lock(), nullptr);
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
