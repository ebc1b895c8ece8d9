// The stream-audio buffer and its pacer, without any capture behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "media_engine/audio/loopback.hpp"

namespace lb = media_engine::audio::loopback;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> drain(lb::Shared& shared) {
    std::vector<std::int16_t> out;
    std::array<std::int16_t, lb::kFrameValues> frame{};
    while (shared.take_frame(frame)) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST(StreamAudioTarget, AppAudioOnlyForAWindowWithAKnownOwner) {
    using C = lb::StreamAudioChoice;
    struct Case {
        C choice;
        bool window;
        std::optional<std::uint32_t> owner;
        lb::LoopbackTarget target;
    } cases[] = {
        {C::App, true, 4242, {4242}},
        {C::App, false, 4242, {}},         // a shared screen: the whole system
        {C::App, true, std::nullopt, {}},  // no owner found: the whole system
        {C::System, true, 4242, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lb::choose_target(c.choice, c.window, c.owner), c.target);
}

TEST(StreamAudioTarget, PicksThePlaybackStreamsOfTheTarget) {
    constexpr std::uint32_t own = 100;
    const lb::SinkInput inputs[] = {{1, 4242}, {2, own}, {3, std::nullopt}, {4, 4242}, {5, 7}};
    EXPECT_EQ(lb::select_inputs(inputs, {4242}, own), (std::vector<std::uint32_t>{1, 4}));
    // The whole system never takes Kestro's own playback.
    EXPECT_EQ(lb::select_inputs(inputs, {}, own), (std::vector<std::uint32_t>{1, 3, 4, 5}));
    EXPECT_TRUE(lb::select_inputs(inputs, {9999}, own).empty());
    // Sharing one of Kestro's own windows never sends Kestro's playback.
    EXPECT_TRUE(lb::select_inputs(inputs, {own}, own).empty());
}

TEST(StreamAudioBuffer, ConvertsAndPairsTheChannels) {
    lb::Shared shared;
    // Mono planes go to both sides, clamped, truncated, NaN silent.
    std::vector<float> mono(480, 0.5f);
    mono[0] = 1.5f;
    mono[1] = -1.0f;
    mono[2] = std::numeric_limits<float>::quiet_NaN();
    shared.append_planar(mono, {});
    auto out = drain(shared);
    ASSERT_EQ(out.size(), 960u);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 8),
              (std::vector<std::int16_t>{32767, 32767, -32767, -32767, 0, 0, 16383, 16383}));

    // Four interleaved channels: only the first two are kept.
    std::vector<float> quad;
    for (int i = 0; i < 480; ++i) quad.insert(quad.end(), {0.25f, -0.25f, 0.9f, 0.9f});
    shared.append_interleaved(quad, 4);
    out = drain(shared);
    ASSERT_EQ(out.size(), 960u);
    for (std::size_t i = 0; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], 8191);
        ASSERT_EQ(out[i + 1], -8191);
    }
}

TEST(StreamAudioBuffer, KeepsTheNewestHalfSecond) {
    lb::Shared shared;
    std::vector<float> left(30'000), right(30'000);
    for (int i = 0; i < 30'000; ++i) {
        left[i] = float(i) / 32767.0f;
        right[i] = -float(i) / 32767.0f;
    }
    shared.append_planar(left, right);
    EXPECT_EQ(shared.pending(), lb::kMaxPending);
    auto out = drain(shared);
    ASSERT_EQ(out.size(), lb::kMaxPending);
    EXPECT_EQ(out[0], 6'000);  // the oldest 6,000 frames went
    EXPECT_EQ(out[1], -6'000);
    EXPECT_EQ(out.back(), -29'999);
}

// Counts the frames the pacer hands on, silent or not.
struct Counter {
    std::mutex mutex;
    int silent = 0, sound = 0;
    lb::FrameSink sink() {
        return [this](std::span<const std::int16_t, lb::kFrameValues> f) {
            const bool quiet = std::all_of(f.begin(), f.end(), [](auto v) { return v == 0; });
            std::lock_guard lock(mutex);
            ++(quiet ? silent : sound);
        };
    }
    std::pair<int, int> read() {
        std::lock_guard lock(mutex);
        return {silent, sound};
    }
};

TEST(StreamAudioPacer, SendsOneHundredSilentFramesASecondWhileNothingPlays) {
    auto shared = std::make_shared<lb::Shared>();
    Counter counter;
    {
        auto pacer = lb::Pacer::start(shared, counter.sink());
        ASSERT_TRUE(pacer.has_value());
        std::this_thread::sleep_for(1s);
    }
    auto [silent, sound] = counter.read();
    EXPECT_NEAR(silent, 100, 5);
    EXPECT_EQ(sound, 0);
}

TEST(StreamAudioPacer, SendsNoSilenceWhileAudioFlowsAndKeepsTheClockAfter) {
    auto shared = std::make_shared<lb::Shared>();
    Counter counter;
    auto pacer = lb::Pacer::start(shared, counter.sink());
    ASSERT_TRUE(pacer.has_value());
    const std::vector<float> tone(480, 0.25f);
    // Half a second of audio in 10 ms pieces, as a capture would deliver it.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        shared->append_planar(tone, {});
        std::this_thread::sleep_until(begin + (i + 1) * 10ms);
    }
    auto [silent_while, sound] = counter.read();
    EXPECT_LE(silent_while, 5);  // only before the first piece came, or on a stalled feeder
    EXPECT_GE(sound, 48);

    std::this_thread::sleep_for(500ms);
    pacer->reset();
    auto [silent, sound_after] = counter.read();
    EXPECT_EQ(sound_after, 50);
    // After the audio stops, silence fills in only as far as the count lags the wall clock.
    EXPECT_NEAR(silent + sound_after, 100, 6);
}

}  // namespace
