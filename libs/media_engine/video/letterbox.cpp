/*
 * Works out where a video picture lands on its surface, keeping no state between calls. plan_draw
 * comes first: it cuts the viewport to the surface, fits the frame's shape into what is left and
 * returns both as a plan. picture_rect then turns such a plan into whole pixels for a caller that
 * writes pixels itself.
 */
#include "media_engine/video/letterbox.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media_engine::video {

namespace {

// Compares with the room left above `a`, since the sum itself would wrap: 4294967290 + 10 gives
// 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

std::optional<PixelRect> clip_viewport(const PixelRect& viewport, std::uint32_t surface_width,
                                       std::uint32_t surface_height) {
    const std::uint32_t x1 = std::min(surface_width, saturating_add(viewport.x, viewport.width));
    const std::uint32_t y1 = std::min(surface_height, saturating_add(viewport.y, viewport.height));
    // On a surface 120 wide, a viewport at x 50 and 100 wide ends at 120 and keeps 70. This test
    // also keeps the subtractions below from wrapping.
    if (x1 <= viewport.x || y1 <= viewport.y) {
        return std::nullopt;
    }
    return PixelRect{viewport.x, viewport.y, x1 - viewport.x, y1 - viewport.y};
}

FitScale fit_scale(std::uint32_t frame_width, std::uint32_t frame_height,
                   std::uint32_t target_width, std::uint32_t target_height) {
    const float frame_aspect = static_cast<float>(frame_width) /
                               static_cast<float>(std::max<std::uint32_t>(frame_height, 1));
    const float target_aspect = static_cast<float>(target_width) /
                                static_cast<float>(std::max<std::uint32_t>(target_height, 1));
    // A 400×100 frame in a 100×100 target has aspect 4 against 1, so it gets (1, 0.25).
    if (frame_aspect > target_aspect) {
        return {1.0F, target_aspect / frame_aspect};
    }
    return {frame_aspect / target_aspect, 1.0F};
}

DrawPlan plan_draw(std::optional<PlaneSize> planes, std::uint32_t surface_width,
                   std::uint32_t surface_height, const std::optional<PixelRect>& viewport) {
    DrawPlan plan;
    if (!planes) {
        return plan;
    }
    if (viewport) {
        plan.clip = clip_viewport(*viewport, surface_width, surface_height);
        if (!plan.clip) {
            return plan;  // a viewport with nothing left of it draws nothing
        }
    }
    const std::uint32_t target_width = plan.clip ? plan.clip->width : surface_width;
    const std::uint32_t target_height = plan.clip ? plan.clip->height : surface_height;
    plan.scale = fit_scale(planes->width, planes->height, target_width, target_height);
    plan.draw = true;
    return plan;
}

std::optional<PixelRect> picture_rect(const DrawPlan& plan, std::uint32_t surface_width,
                                      std::uint32_t surface_height) {
    if (!plan.draw) {
        return std::nullopt;
    }
    const PixelRect target = plan.clip.value_or(PixelRect{0, 0, surface_width, surface_height});
    auto fit = [](std::uint32_t extent, float scale) {
        const auto scaled = static_cast<std::uint32_t>(std::lround(extent * double{scale}));
        // A sliver that rounds to 0 still gets one pixel.
        return std::clamp<std::uint32_t>(scaled, 1, std::max<std::uint32_t>(extent, 1));
    };
    const std::uint32_t width = fit(target.width, plan.scale.x);
    const std::uint32_t height = fit(target.height, plan.scale.y);
    // An odd leftover pixel goes to the left or top: height 25 in 100 leaves 75, so 38 rows lie
    // above and 37 below.
    return PixelRect{target.x + (target.width - width + 1) / 2,
                     target.y + (target.height - height + 1) / 2, width, height};
}

}  // namespace media_engine::video
