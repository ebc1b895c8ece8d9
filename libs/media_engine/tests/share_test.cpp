#include "media_engine/video/share.hpp"

#include <gtest/gtest.h>

namespace {

using namespace media_engine::video::share;

TEST(ShareEncodeSize, TableOfCases) {
    struct Case {
        std::uint32_t width, height;
        ResolutionCap cap;
        std::uint32_t fps;
        bool detail;
        Size want;
    };
    const Case cases[] = {
        // Motion at 1080p: 31 fps stays (rate 3,214,080), 60 fps trades lines for frames.
        {1920, 1080, ResolutionCap::Source, 31, false, {1920, 1080}},
        {1920, 1080, ResolutionCap::Source, 60, false, {1392, 784}},
        // Detail keeps its resolution at any rate.
        {1920, 1080, ResolutionCap::Source, 60, true, {1920, 1080}},
        {3840, 2160, ResolutionCap::Source, 60, true, {3840, 2160}},
        // The cap comes first.
        {3840, 2160, ResolutionCap::P1080, 30, true, {1920, 1080}},
        {3840, 2160, ResolutionCap::P720, 60, false, {1280, 720}},
        {2560, 1440, ResolutionCap::Source, 31, false, {1944, 1088}},
        {2560, 1440, ResolutionCap::P1440, 31, false, {1944, 1088}},
        {2560, 1440, ResolutionCap::P2160, 5, false, {2560, 1440}},
        // Any number above the last cap means no cap.
        {2560, 1440, static_cast<ResolutionCap>(9), 5, true, {2560, 1440}},
        // Odd sizes round down to even, never below 2; 720 lines or less are left alone.
        {1001, 721, ResolutionCap::P720, 60, false, {998, 720}},
        {1001, 719, ResolutionCap::Source, 60, false, {1000, 718}},
        {1, 1, ResolutionCap::Source, 60, false, {2, 2}},
        {5000, 3, ResolutionCap::P720, 60, false, {5000, 2}},
        // The pixel-rate limit scales to about 786 lines at 60 fps, whatever the source.
        {7680, 4320, ResolutionCap::Source, 60, false, {1392, 784}},
        // A rate that high never goes below 720 lines.
        {1920, 1080, ResolutionCap::Source, 120, false, {1280, 720}},
        // A narrow tall window: the width falls to the floor of 8.
        {16, 100000, ResolutionCap::Source, 60, false, {8, 82912}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " cap " << int(c.cap)
                                          << " @" << c.fps << (c.detail ? " detail" : " motion"));
        EXPECT_EQ(output_size(c.width, c.height, c.cap, c.fps, c.detail), c.want);
    }
}

TEST(ShareBitrate, FactorAndLimits) {
    struct Case {
        std::uint32_t width, height, fps;
        bool detail;
        std::uint64_t bps;
    };
    const Case cases[] = {
        {1920, 1080, 30, false, 3'300'000},  // 4,354,560 lowered
        {1280, 720, 30, false, 1'935'360},  {1280, 720, 30, true, 2'211'840},
        {640, 360, 15, true, 800'000},  // 276,480 raised
        {1392, 784, 60, false, 3'300'000},  {1000, 1000, 15, false, 1'050'000},
        {1001, 999, 13, false, 909'999},  // 909,999.09 truncated
        {0, 0, 0, false, 800'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_bitrate(c.width, c.height, c.fps, c.detail), c.bps)
            << c.width << "x" << c.height << "@" << c.fps;
    }
}

}  // namespace
