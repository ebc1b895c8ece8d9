#include "media_engine/video/pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "media_engine/video/view.hpp"

namespace {

using namespace media_engine::video;
using namespace std::chrono_literals;
using std::chrono::microseconds;

// A picture that counts its releases and carries a tag to tell frames apart.
struct Picture final : I420Buffer {
    Picture(int tag, int* released) : tag(tag), released(released) {}
    ~Picture() override { ++*released; }
    std::uint32_t width() const override { return 2; }
    std::uint32_t height() const override { return 2; }
    const std::uint8_t* data_y() const override { return plane; }
    const std::uint8_t* data_u() const override { return plane; }
    const std::uint8_t* data_v() const override { return plane; }
    std::uint32_t stride_y() const override { return 2; }
    std::uint32_t stride_u() const override { return 1; }
    std::uint32_t stride_v() const override { return 1; }
    int tag;
    int* released;
    std::uint8_t plane[4] = {};
};

struct PacerTest : ::testing::Test {
    const Instant epoch = Instant{} + 1000s;
    int released = 0;
    Pacer pacer{epoch};

    // A frame stamped `ts` µs that arrived `at` µs after the epoch.
    TimedFrame frame(std::int64_t ts, std::int64_t at, int tag = 0) {
        return TimedFrame{std::make_unique<Picture>(tag, &released), ts, epoch + microseconds(at)};
    }
    static int tag(const TimedFrame& f) { return static_cast<const Picture&>(*f.buffer).tag; }
};

TEST_F(PacerTest, FirstFrameIsDueTwoMillisecondsAfterItsArrival) {
    EXPECT_EQ(pacer.next_due(), std::nullopt);
    pacer.push(frame(5'000'000, 40'000));
    EXPECT_EQ(pacer.min_offset_us(), 40'000 - 5'000'000);
    EXPECT_EQ(pacer.margin_us(), 2'000);
    EXPECT_EQ(pacer.next_due(), epoch + microseconds(42'000));
    // Not due 1 µs before, even with no slack; due exactly at the limit.
    EXPECT_FALSE(pacer.pick(epoch + microseconds(41'999), 0us));
    EXPECT_EQ(pacer.shown(), 0u);
    EXPECT_TRUE(pacer.pick(epoch + microseconds(34'000), 8ms));
    EXPECT_EQ(pacer.shown(), 1u);
}

TEST_F(PacerTest, ALateFrameIsDueAtItsArrival) {
    pacer.push(frame(0, 0));
    pacer.pick(epoch + 1s, 0us);
    // 30 ms of extra network delay: its computed due time lies before it arrived.
    pacer.push(frame(33'000, 33'000 + 30'000));
    EXPECT_EQ(pacer.next_due(), epoch + microseconds(63'000));
}

TEST_F(PacerTest, TimestampStepsOutsideOneMicrosecondToTwoSecondsRestart) {
    struct Case {
        std::int64_t step;
        bool restarts;
    };
    const Case cases[] = {{1, false}, {2'000'000, false}, {0, true},
                          {-1, true}, {2'000'001, true},  {INT64_MIN / 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Pacer p(epoch);
        const std::int64_t base = 10'000'000;
        p.push(frame(base - 66'000, 0));
        p.push(frame(base - 33'000, 33'000));
        p.push(frame(base, 66'000));
        ASSERT_EQ(p.queued(), 3u);
        p.push(frame(base + c.step, 99'000));
        EXPECT_EQ(p.queued(), c.restarts ? 1u : 4u);
        EXPECT_EQ(p.dropped(), c.restarts ? 3u : 0u);
        EXPECT_EQ(p.offsets(), c.restarts ? 1u : 4u);
        if (c.restarts) {
            EXPECT_EQ(p.min_offset_us(), 99'000 - (base + c.step));
            EXPECT_EQ(p.margin_us(), 2'000);
        }
    }
}

TEST_F(PacerTest, MarginIsTheNinetiethPercentileSpreadWithinTwoAndThirtyFourMs) {
    struct Case {
        std::int64_t spread_of_index_107;  // µs above the smallest offset
        std::int64_t margin;
    };
    for (const auto& c : {Case{50'000, 34'000}, Case{1'000, 2'000}, Case{20'000, 20'000}}) {
        SCOPED_TRACE(c.spread_of_index_107);
        Pacer p(epoch);
        // 120 frames 10 ms apart; the 13 latest-arriving ones (indices 107..119 when sorted) are
        // `spread` late, the rest on time.
        for (int i = 0; i < 120; ++i) {
            std::int64_t ts = i * 10'000;
            std::int64_t late = i >= 107 ? c.spread_of_index_107 : 0;
            p.push(frame(ts, ts + late));
        }
        EXPECT_EQ(p.offsets(), 120u);
        EXPECT_EQ(p.min_offset_us(), 0);
        EXPECT_EQ(p.margin_us(), c.margin);
    }
}

TEST_F(PacerTest, TheHundredTwentyFirstOffsetPushesOutTheOldest) {
    // The first frame arrived 5 ms early compared to all others; once it leaves the window the
    // smallest offset is that of the rest.
    pacer.push(frame(0, 0));
    for (int i = 1; i < 120; ++i) pacer.push(frame(i * 10'000, i * 10'000 + 5'000));
    EXPECT_EQ(pacer.min_offset_us(), 0);
    EXPECT_EQ(pacer.margin_us(), 5'000);
    pacer.push(frame(120 * 10'000, 120 * 10'000 + 5'000));
    EXPECT_EQ(pacer.offsets(), 120u);
    EXPECT_EQ(pacer.min_offset_us(), 5'000);
    EXPECT_EQ(pacer.margin_us(), 2'000);
}

TEST_F(PacerTest, AFifthWaitingFrameDropsTheOldest) {
    for (int i = 0; i < 5; ++i) pacer.push(frame(i * 1'000, i * 1'000, i));
    EXPECT_EQ(pacer.queued(), 4u);
    EXPECT_EQ(pacer.dropped(), 1u);
    EXPECT_EQ(released, 1);
    // Due at 3, 4, 5 and 6 ms: at 3 ms only the frame with tag 1 is.
    auto f = pacer.pick(epoch + microseconds(3'000), 0us);
    ASSERT_TRUE(f);
    EXPECT_EQ(tag(*f), 1);
}

TEST_F(PacerTest, PickReturnsTheNewestDueFrameAndDropsTheOlderOnes) {
    for (int i = 0; i < 4; ++i) pacer.push(frame(i * 16'000, i * 16'000, i));
    // Due at 2, 18, 34 and 50 ms; with 8 ms of slack at 30 ms the first three are due.
    auto f = pacer.pick(epoch + 30ms, 8ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(tag(*f), 2);
    EXPECT_EQ(pacer.dropped(), 2u);
    EXPECT_EQ(pacer.shown(), 1u);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(pacer.queued(), 1u);
    EXPECT_FALSE(pacer.pick(epoch + 30ms, 8ms));
    EXPECT_EQ(pacer.dropped(), 2u);
    EXPECT_EQ(pacer.shown(), 1u);
}

TEST_F(PacerTest, ArrivalsBeforeTheEpochCountAsZero) {
    pacer.push(TimedFrame{std::make_unique<Picture>(0, &released), 1'000, epoch - 5s});
    EXPECT_EQ(pacer.min_offset_us(), -1'000);
    // Due at the epoch + max(0, -1000 + 2000 + 1000) µs.
    EXPECT_EQ(pacer.next_due(), epoch + microseconds(2'000));
}

TEST(FrameSlot, HoldsTheFourNewestAndDrainsThemAtOnce) {
    int released = 0;
    FrameSlot slot;
    EXPECT_TRUE(slot.wait_drain(0ms).empty());
    for (int i = 0; i < 5; ++i) {
        slot.put(TimedFrame{std::make_unique<Picture>(i, &released), i, Clock::now()});
    }
    EXPECT_EQ(released, 1);
    auto started = Clock::now();
    auto frames = slot.wait_drain(10s);
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].timestamp_us, i + 1);
    EXPECT_TRUE(slot.wait_drain(0ms).empty());
}

TEST(FrameSlot, AWaitingDrainWakesOnAPutOrEndsAtItsTimeout) {
    int released = 0;
    FrameSlot slot;
    auto started = Clock::now();
    EXPECT_TRUE(slot.wait_drain(20ms).empty());
    EXPECT_GE(Clock::now() - started, 20ms);
    std::thread producer([&] {
        std::this_thread::sleep_for(10ms);
        slot.put(TimedFrame{std::make_unique<Picture>(0, &released), 7, Clock::now()});
    });
    // One wait per call: a spurious wake returns empty and the loop waits again.
    std::vector<TimedFrame> frames;
    while (frames.empty() && Clock::now() - started < 10s) frames = slot.wait_drain(10s);
    producer.join();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp_us, 7);
}

}  // namespace
