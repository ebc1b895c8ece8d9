// The standalone sound's resampling from 48 kHz to the device's rate.
#include "media_engine/audio/standalone.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using media_engine::audio::sfx::interpolated;

TEST(Standalone, InterpolatesBetweenNeighboursAndEndsSilent) {
    const std::vector<float> buffer = {0.0f, 1.0f, -1.0f};
    const float ratio = 0.5f;  // a 96 kHz device: every other frame falls between two samples
    const struct {
        std::uint64_t position;
        float value;
    } cases[] = {{0, 0.0f}, {1, 0.5f}, {2, 1.0f}, {3, 0.0f}, {4, -1.0f}, {5, -1.0f}, {6, 0.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(interpolated(buffer, ratio, c.position), c.value) << c.position;
    }
}

TEST(Standalone, NudgeWithItsLeadInLasts72765FramesAt44100Hz) {
    // 7,200 samples of lead-in and the 72,000-sample nudge, all non-zero to see the end.
    const std::vector<float> buffer(79'200, 1.0f);
    const float ratio = 48000.0f / 44100.0f;
    EXPECT_EQ(interpolated(buffer, ratio, 72'764), 1.0f);
    EXPECT_EQ(interpolated(buffer, ratio, 72'765), 0.0f);
}

}  // namespace
