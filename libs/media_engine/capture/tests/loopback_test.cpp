// The stream-audio buffer and its pacer, without any capture behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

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

TEST(StreamAudioPacer, SilenceIsDueOnlyAfter60msWithoutInputAndOnlyAsFarAsTheCountLags) {
    const struct {
        std::chrono::milliseconds since_start;
        std::optional<std::chrono::milliseconds> since_input;  // none: nothing came yet
        std::uint64_t sent;                                    // samples per channel
        std::uint64_t silent;
    } cases[] = {
        {1s, std::nullopt, 0, 100},
        {1s, std::nullopt, 48'000, 0},  // the count is the clock
        {1s, 59ms, 0, 0},               // input came lately: it may still be flowing
        {1s, 60ms, 24'000, 50},
        {1s, 10s, 47'520, 1},
        {15ms, std::nullopt, 0, 1},     // whole frames only
        {1s, std::nullopt, 96'000, 0},  // the input ran ahead of the clock
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.since_start.count() << " ms, sent " << c.sent);
        std::optional<std::chrono::steady_clock::duration> since_input;
        if (c.since_input) since_input = *c.since_input;
        EXPECT_EQ(lb::silent_frames_due(c.since_start, since_input, c.sent), c.silent);
    }
}

struct PacedFrame {
    std::chrono::milliseconds at;  // since the pacer started
    bool silent;
};

// Runs the pacer on the test's thread for `length` of a clock that moves only while the pacer
// sleeps; a 10 ms piece of tone comes in at each time of `pieces`, as a capture would deliver
// it between two of the pacer's wakes.
std::vector<PacedFrame> pace_on_driven_clock(std::chrono::milliseconds length,
                                             const std::vector<std::chrono::milliseconds>& pieces) {
    struct DrivenClock final : media_engine::audio::PaceClock {
        std::chrono::steady_clock::time_point at{};
        std::function<void()> after_sleep;
        std::chrono::steady_clock::time_point now() override { return at; }
        void sleep_until(std::chrono::steady_clock::time_point t) override {
            at = std::max(at, t);
            after_sleep();
        }
    } clock;
    lb::Shared shared(clock);
    std::atomic<bool> stop{false};
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.at.time_since_epoch());
    };
    const std::vector<float> tone(480, 0.25f);
    std::size_t fed = 0;
    auto feed = [&] {
        for (; fed < pieces.size() && pieces[fed] <= elapsed(); ++fed)
            shared.append_planar(tone, {});
    };
    clock.after_sleep = [&] {
        feed();
        if (elapsed() >= length) stop = true;
    };
    feed();
    std::vector<PacedFrame> out;
    lb::pace(shared, stop, [&](std::span<const std::int16_t, lb::kFrameValues> f) {
        const bool quiet = std::all_of(f.begin(), f.end(), [](auto v) { return v == 0; });
        out.push_back({elapsed(), quiet});
    });
    return out;
}

TEST(StreamAudioPacer, SendsOneHundredSilentFramesASecondWhileNothingPlays) {
    const auto frames = pace_on_driven_clock(1s, {});
    ASSERT_EQ(frames.size(), 100u);
    // Each silent frame goes once its 10 ms have passed, never earlier.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].silent);
        EXPECT_EQ(frames[i].at, std::chrono::milliseconds(10 * (i + 1)));
    }
}

TEST(StreamAudioPacer, SendsNoSilenceWhileAudioFlowsAndKeepsTheClockAfter) {
    // Half a second of audio in 10 ms pieces, then nothing.
    std::vector<std::chrono::milliseconds> pieces;
    for (int i = 0; i < 50; ++i) pieces.push_back(std::chrono::milliseconds(10 * i));
    const auto frames = pace_on_driven_clock(1s, pieces);

    // Every piece goes out as it comes, with no silence between.
    ASSERT_GE(frames.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(frames[i].silent);
        EXPECT_EQ(frames[i].at, std::max(5ms, pieces[i]));  // the pacer wakes every 5 ms
    }
    // Silence begins 60 ms after the last piece with the five frames the count lags the clock
    // by, then one per 10 ms: 100 frames in the second, as if the audio had never been.
    ASSERT_EQ(frames.size(), 100u);
    for (std::size_t i = 50; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].silent);
        EXPECT_EQ(frames[i].at, std::max(550ms, std::chrono::milliseconds(10 * (i + 1))));
    }
}

}  // namespace
