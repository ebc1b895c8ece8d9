// What a rendered I420 picture should look like on screen, for the tests that read a window's
// pixels back: the limited-range BT.601 colour of a YUV triple and the channels of an X pixel.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace media_engine::testing {

using Rgb = std::array<int, 3>;

struct Yuv {
    std::uint8_t y, u, v;
};

// What the limited-range BT.601 conversion gives, rounded to 8 bits.
inline Rgb expected_rgb(Yuv c) {
    const double y = (c.y - 16.0) * (255.0 / 219.0);
    const double u = (c.u - 128.0) * (255.0 / 224.0);
    const double v = (c.v - 128.0) * (255.0 / 224.0);
    auto to8 = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {to8(y + 1.402 * v), to8(y - 0.344136 * u - 0.714136 * v), to8(y + 1.772 * u)};
}

// The channels of a 24-bit TrueColor pixel as `XGetPixel` gives it (0xRRGGBB).
inline Rgb rgb_of(unsigned long pixel) {
    return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
            static_cast<int>(pixel & 0xFF)};
}

// Whether every channel is within 2/255: what the renderer's rounding and sampling allow.
inline bool near(Rgb a, Rgb b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 2) return false;
    return true;
}

}  // namespace media_engine::testing
