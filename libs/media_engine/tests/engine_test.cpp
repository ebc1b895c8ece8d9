#include "media_engine/audio/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "client_core/testing/log_capture.hpp"
#include "media_engine/audio/engine_thread.hpp"
#include "media_engine/audio/ring.hpp"
#include "media_engine/audio/sfx.hpp"
#include "media_engine/audio/streams.hpp"
#include "media_engine/testing/engine_stubs.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;

struct EngineParts {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::pair<Sender<Command>, Receiver<Command>> commands = channel<Command>();
    EngineHandle handle{commands.first, shared};
};

std::vector<float> ramp(std::size_t n, float from = 0) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(EngineControl, SharedStartsAtItsInitialValues) {
    Shared s;
    EXPECT_EQ(s.input_gain.load(), 1.0f);
    EXPECT_EQ(s.output_volume.load(), 1.0f);
    EXPECT_EQ(s.input_db.load(), -100.0f);
    EXPECT_EQ(s.voice_db.load(), -100.0f);
    EXPECT_FALSE(s.muted.load() || s.deafened.load() || s.push_to_talk.load() ||
                 s.mic_test.load() || s.speaking.load());
}

TEST(EngineControl, DeviceLatencyIsInputPlusOutput) {
    EngineParts e;
    EXPECT_EQ(e.handle.device_latency_ms(), 30.0f);
    e.shared->input_latency_ms.store(0);
    e.shared->output_latency_ms.store(0);
    EXPECT_EQ(e.handle.device_latency_ms(), 0.0f);
    EXPECT_FALSE(e.handle.is_muted());
    e.shared->muted.store(true);
    EXPECT_TRUE(EngineHandle(e.handle).is_muted());  // clones share the block
}

TEST(EngineControl, AttachSourceReachesTheEngineThreadOrIsDroppedAfterIt) {
    EngineParts e;
    e.handle.attach_source(nullptr);
    auto cmd = e.commands.second.try_receive();
    ASSERT_TRUE(cmd);
    ASSERT_TRUE(std::holds_alternative<Command::AttachSource>(cmd->message));
    EXPECT_EQ(std::get<Command::AttachSource>(cmd->message).source, nullptr);
    { auto ended = std::move(e.commands.second); }
    e.handle.attach_source(nullptr);  // returns normally
}

TEST(SfxRing, HoldsExactlyTwoSecondsAndDropsWhatDoesNotFit) {
    EngineParts e;
    e.handle.play_sfx(ramp(100));  // no output side yet: dropped, no failure
    auto [producer, consumer] = make_sfx_ring();
    EXPECT_EQ(producer.capacity(), 96'000u);
    e.shared->replace_sfx(std::move(producer));

    // The nudge behind 30,000 queued samples: its first 66,000 samples go in.
    e.handle.play_sfx(std::vector<float>(30'000, 0.25f));
    auto nudge = sfx::samples(static_cast<std::uint8_t>(sfx::Kind::Nudge), 1.0f);
    e.handle.play_sfx(nudge);
    ASSERT_EQ(consumer.available(), 96'000u);
    std::vector<float> out(100'000);
    ASSERT_EQ(consumer.pop(out), 96'000u);
    EXPECT_EQ(out[29'999], 0.25f);
    EXPECT_TRUE(std::equal(nudge.begin(), nudge.begin() + 66'000, out.begin() + 30'000));
    // A full ring takes nothing more; one popped sample makes room for one.
    e.handle.play_sfx(ramp(10, 1));
    EXPECT_EQ(consumer.pop_one(), 1.0f);
    EXPECT_EQ(consumer.pop_one(), 2.0f);
    EXPECT_EQ(consumer.pop_one(), 3.0f);
}

TEST(SfxRing, EffectsQueueBehindEachOtherAcrossTheWrap) {
    auto [producer, consumer] = make_ring(8);
    EXPECT_EQ(producer.push(ramp(6)), 6u);
    std::vector<float> out(4);
    EXPECT_EQ(consumer.pop(out), 4u);
    EXPECT_EQ(producer.push(ramp(7, 10)), 6u);  // 2 left + 6 room
    std::vector<float> all(10);
    EXPECT_EQ(consumer.pop(all), 8u);
    EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + 8),
              (std::vector<float>{4, 5, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(consumer.pop_one(), std::nullopt);
    EXPECT_EQ(producer.free(), 8u);
}

TEST(SfxRing, OneProducerOneConsumerOnTwoThreadsLoseNothing) {
    auto [producer, consumer] = make_ring(1000);
    constexpr std::size_t kTotal = 200'000;
    std::thread writer([&producer = producer] {
        std::size_t sent = 0;
        std::vector<float> block(64);
        while (sent < kTotal) {
            std::size_t n = std::min(block.size(), kTotal - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 4096);
            sent += producer.push(std::span(block).first(n));
        }
    });
    std::size_t got = 0;
    std::vector<float> block(96);
    while (got < kTotal) {
        std::size_t n = consumer.pop(block);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(block[i], static_cast<float>((got + i) % 4096));
        }
        got += n;
    }
    writer.join();
}

// Counts the frames the engine thread hands over.
class CountingSource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override { frames.fetch_add(1); }
    std::atomic<int> frames{0};
};

// An input rate no converter can be built for is said in the log, and the input is then taken
// as 48 kHz: its frames still go out.
TEST(EngineThreadTest, AnInputRateWithoutAConverterIsLoggedAndTakenAs48kHz) {
    client_core::testing::LogCapture log("media_engine::audio::engine");
    EngineParts e;
    auto events = events::event_channel();
    EngineThread worker(e.shared, events.first, std::make_shared<media_engine::testing::NoModules>(), {});
    Wakeup wake;
    std::thread thread([&] { worker.run(e.commands.second, wake); });
    auto [producer, consumer] = make_ring(4 * kFrameSamples);
    auto source = std::make_shared<CountingSource>();
    e.commands.first.send(Command{Command::CaptureRing{0, std::move(consumer), nullptr}});
    e.commands.first.send(Command{Command::AttachSource{source}});
    const std::vector<float> two_frames(2 * kFrameSamples, 0.1f);
    producer.push(two_frames);
    wake.notify();
    for (int i = 0; i < 500 && source->frames.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.commands.first.send(Command{Command::Stop{}});
    wake.notify();
    thread.join();
    EXPECT_EQ(source->frames.load(), 2);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error capture resampler for 0 Hz: resampler "
                                                    "error: input rate 0 Hz"});
}

// Notes when each frame reached the microphone source.
class ArrivalSource final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override {
        std::lock_guard lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        arrived.notify_all();
    }
    bool wait_frames(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return arrivals.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
};

// A source that hands over 2 s at once (a test tone, a network source) reaches the room one
// frame per 10 ms from the block's arrival, not as 200 frames in a burst that no receiver's
// jitter buffer holds.
TEST(EngineThreadTest, ABlockSourceGoesOutOneFramePer10ms) {
    using namespace std::chrono_literals;
    EngineParts e;
    auto events = events::event_channel();
    EngineThread worker(e.shared, events.first,
                        std::make_shared<media_engine::testing::NoModules>(), {});
    auto wake = std::make_shared<Wakeup>();
    std::thread thread([&] { worker.run(e.commands.second, *wake); });
    DeviceCtx ctx(e.commands.first, e.shared, wake, nullptr);
    Capture capture = ctx.input_ring(48'000, 96'000);
    auto source = std::make_shared<ArrivalSource>();
    e.commands.first.send(Command{Command::AttachSource{source}});

    const std::vector<float> block(96'000, 0.1f);
    const auto handed = std::chrono::steady_clock::now();
    capture.on_data<float>(block, 1);
    const bool all = source->wait_frames(200, 10s);
    e.commands.first.send(Command{Command::Stop{}});
    wake->notify();
    thread.join();

    ASSERT_TRUE(all) << source->arrivals.size() << " frames";
    const auto& at = source->arrivals;
    // The first at once, the last about 2 s later: a late wake-up sends what fell due meanwhile.
    EXPECT_LT(at.front() - handed, 100ms);
    EXPECT_GT(at.back() - at.front(), 1'900ms);
    EXPECT_LT(at.back() - at.front(), 2'500ms);
    // No frame leaves ahead of the pace (a burst would): frame i not before i x 10 ms, less
    // the pace's 0.1 % and a wake-up's slack. A late wake-up only delays, so load cannot fail it.
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(static_cast<std::int64_t>(i) * 9'990));
        ASSERT_GE(at[i] - handed + 5ms, due) << "frame " << i << " left ahead of the pace";
    }
}

// A microphone that fails while the user speaks: the engine closes its gate and says so, so
// that no one reads the user as speaking while nothing is captured; the next input opens the
// gate anew on its own sound.
TEST(EngineThreadTest, ALostInputClosesTheTransmitGate) {
    using namespace std::chrono_literals;
    EngineParts e;
    auto [events_tx, events_rx] = events::event_channel();
    ProcessingSettings settings;
    settings.gate.mode = GateMode::Manual{-40.0f};
    EngineThread worker(e.shared, events_tx, std::make_shared<media_engine::testing::NoModules>(),
                        settings);
    auto wake = std::make_shared<Wakeup>();
    std::thread thread([&] { worker.run(e.commands.second, *wake); });
    DeviceCtx ctx(e.commands.first, e.shared, wake, nullptr);
    const std::vector<float> loud(4 * kFrameSamples, 0.5f);
    auto gate_news = [&] {
        auto event = events_rx.receive_for(5s);
        if (!event) return std::string("none");
        const auto* activity = std::get_if<events::VoiceActivity>(&*event);
        return activity ? std::string(activity->open ? "open" : "closed") : std::string("other");
    };

    Capture first = ctx.input_ring(48'000, 480);
    first.on_data<float>(loud, 1);
    EXPECT_EQ(gate_news(), "open");
    ctx.input_lost();
    EXPECT_EQ(gate_news(), "closed");
    EXPECT_FALSE(e.shared->speaking.load());

    Capture second = ctx.input_ring(48'000, 480);
    second.on_data<float>(loud, 1);
    EXPECT_EQ(gate_news(), "open");
    EXPECT_TRUE(e.shared->speaking.load());

    e.commands.first.send(Command{Command::Stop{}});
    wake->notify();
    thread.join();
}

TEST(EngineControl, VirtualIoCallbacksSeeWholeFrames) {
    std::size_t captured = 0, rendered = 0;
    VirtualIo io{
        .capture = [&](std::span<float, kFrameSamples> f) { captured = f.size(); },
        .render = [&](std::span<const float, kOutputBlockSamples> b) { rendered = b.size(); },
    };
    std::array<float, kFrameSamples> frame{};
    std::array<float, kOutputBlockSamples> block{};
    io.capture(frame);
    io.render(block);
    EXPECT_EQ(captured, 480u);
    EXPECT_EQ(rendered, 960u);
}

}  // namespace
