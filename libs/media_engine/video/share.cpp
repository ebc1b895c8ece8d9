/*
 * Works out a share's encode size and bitrate by stateless arithmetic. The size is first fitted
 * under the height cap with even sides; motion taller than 720 lines then shrinks further if its
 * pixel rate is over the limit, a step detail content skips.
 */
#include "media_engine/video/share.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace media_engine::video::share {
namespace {

constexpr double kMaxPixelRate = 3'300'000.0;
constexpr std::uint32_t kMotionFloorHeight = 720;

std::optional<std::uint32_t> height_cap(ResolutionCap cap) {
    switch (cap) {
        case ResolutionCap::P720:
            return 720;
        case ResolutionCap::P1080:
            return 1080;
        case ResolutionCap::P1440:
            return 1440;
        case ResolutionCap::P2160:
            return 2160;
        default:
            return std::nullopt;
    }
}

std::uint32_t even(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~std::uint64_t{1}, 2));
}
// Rounds down to a multiple of 8, at least 8. 720 is itself such a multiple, so the height floor
// survives the rounding.
std::uint32_t eighth(std::uint64_t v) {
    std::uint64_t r = v & ~std::uint64_t{7};
    return static_cast<std::uint32_t>(r <= 8 ? 8 : r);
}

}  // namespace

Size output_size(std::uint32_t width, std::uint32_t height, ResolutionCap cap, std::uint32_t fps,
                 bool detail) {
    Size size;
    auto h = height_cap(cap);
    if (h && height > *h) {
        // The product is taken in 64 bits so it cannot overflow; height exceeds the cap here, so
        // the divisor is never zero.
        size.width = even(std::uint64_t{*h} * width / height);
        size.height = *h;
    } else {
        size.width = even(width);
        size.height = even(height);
    }
    if (size.height <= kMotionFloorHeight || detail) return size;

    // Motion at a high pixel rate: trade resolution for frame rate, never below 720 lines.
    const double rate = double(size.height) * double(size.width) * double(fps) * 0.05;
    if (rate <= kMaxPixelRate) return size;
    // Both sides shrink by one factor, so the rate falls with its square, hence the root.
    // 1920×1080 at 60 fps has rate 6,220,800: s is 786, the width 1397, the result 1392×784.
    const auto s =
        static_cast<std::uint64_t>(double(size.height) * std::sqrt(kMaxPixelRate / rate));
    const std::uint64_t new_height =
        s < kMotionFloorHeight ? kMotionFloorHeight : std::min<std::uint64_t>(s, size.height);
    const std::uint64_t new_width = new_height * size.width / size.height;
    return {eighth(new_width), eighth(new_height)};
}

std::uint64_t auto_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           bool detail) {
    const double factor = detail ? 0.08 : 0.07;
    // Motion at 1280×720 and 30 fps gives 1,935,360, inside the clamp.
    const double bits = std::trunc(double(width) * double(height) * double(fps) * factor);
    return static_cast<std::uint64_t>(std::clamp(bits, 800'000.0, 3'300'000.0));
}

}  // namespace media_engine::video::share
