#include "media_engine/audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace media_engine::audio;

std::vector<float> tone(std::uint32_t rate, double hz, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

TEST(CaptureResampler, NoneAt48kHzAndTenMillisecondChunksRoundedUpOtherwise) {
    auto none = CaptureResampler::make(48'000);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {44'100, 441}, {22'050, 221}, {96'000, 960}, {16'000, 160}, {11'025, 111}};
    for (auto [rate, chunk] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(resampler_chunk(rate), chunk);
        auto r = CaptureResampler::make(rate);
        ASSERT_TRUE(r.has_value() && r->has_value());
        EXPECT_EQ((*r)->chunk(), chunk);
    }
    auto zero = CaptureResampler::make(0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), media_engine::error::Error::Kind::Resampler);
}

TEST(CaptureResampler, ConvertsOnlyWholeChunks) {
    auto r = std::move(**CaptureResampler::make(44'100));
    const auto input = tone(44'100, 1'000, 441 * 8);
    ASSERT_FALSE(r.push(std::span(input).first(440)).has_value());
    EXPECT_EQ(r.available(), 0u);
    EXPECT_EQ(r.delay_frames(), 0.0);  // nothing reached the converter yet
    ASSERT_FALSE(r.push(std::span(input).subspan(440, 1)).has_value());
    EXPECT_GT(r.delay_frames(), 0.0);
}

// What has come out plus what the converter reports as its delay is all the input seen so far,
// at the output rate: the delay is the samples still in flight.
TEST(CaptureResampler, OutputPlusDelayAccountsForEveryInputSampleAndKeepsThePitch) {
    for (std::uint32_t rate : {44'100u, 22'050u, 96'000u}) {
        SCOPED_TRACE(rate);
        auto r = std::move(**CaptureResampler::make(rate));
        const std::size_t chunk = r.chunk();
        const auto input = tone(rate, 1'000, rate);  // one second
        std::vector<float> out;
        std::vector<float> frame(480);
        std::size_t fed = 0;
        // Odd piece sizes: the chunking must not depend on how the capture side slices.
        for (std::size_t piece = 137; fed < input.size(); piece = piece * 7 % 509 + 1) {
            const std::size_t k = std::min(piece, input.size() - fed);
            ASSERT_FALSE(r.push(std::span(input).subspan(fed, k)).has_value());
            fed += k;
            while (r.available() >= 480) {
                r.take(frame);
                out.insert(out.end(), frame.begin(), frame.end());
            }
            const double whole_chunks = static_cast<double>(fed / chunk * chunk);
            const double expected = whole_chunks * 48'000.0 / rate;
            EXPECT_NEAR(static_cast<double>(out.size() + r.available()) + r.delay_frames(),
                        expected, 1.0);
            EXPECT_LT(r.delay_frames(), 1'920.0);  // never more than 40 ms in flight
        }
        // A 1 kHz tone stays 1 kHz: two zero crossings per millisecond of steady output.
        ASSERT_GT(out.size(), 24'000u);
        int crossings = 0;
        for (std::size_t i = 4'801; i < 4'800 + 19'200; ++i)
            crossings += (out[i - 1] < 0) != (out[i] < 0);
        EXPECT_NEAR(crossings, 800, 2);
        float peak = 0;
        for (std::size_t i = 4'800; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
        EXPECT_NEAR(peak, 0.5f, 0.01f);
    }
}

}  // namespace
