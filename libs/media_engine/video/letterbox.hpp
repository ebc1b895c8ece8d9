// Where a remote video picture goes on its surface: scaled to fit with black bars, optionally
// inside a sub-rectangle (the viewport) that is clipped to the surface. Pure arithmetic, shared
// by the GPU renderer and its tests.
#pragma once

#include <cstdint>
#include <optional>

namespace media_engine::video {

// A rectangle in physical pixels, origin at the surface's top-left corner.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The picture's half-extent in clip space: (1, 1) fills the target; the smaller side leaves bars.
struct FitScale {
    float x = 1.0F;
    float y = 1.0F;
    bool operator==(const FitScale&) const = default;
};

// The viewport clipped to a `surface_width` × `surface_height` surface; none when nothing of it
// is left (wholly outside, or zero width or height). Sums saturate instead of wrapping.
std::optional<PixelRect> clip_viewport(const PixelRect& viewport, std::uint32_t surface_width,
                                       std::uint32_t surface_height);

// Fits a frame into a target by its aspect ratio: bars above and below when the frame is wider
// than the target, left and right otherwise.
FitScale fit_scale(std::uint32_t frame_width, std::uint32_t frame_height,
                   std::uint32_t target_width, std::uint32_t target_height);

// What one frame's draw does after clearing the whole surface to black.
struct DrawPlan {
    bool draw = false;              // false: the clear is all
    std::optional<PixelRect> clip;  // the drawing (and scissor) rectangle; none = whole surface
    FitScale scale;                 // for the picture inside the drawing rectangle
    bool operator==(const DrawPlan&) const = default;
};

// `planes`: the luma size of the uploaded picture, none before the first frame.
struct PlaneSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
DrawPlan plan_draw(std::optional<PlaneSize> planes, std::uint32_t surface_width,
                   std::uint32_t surface_height, const std::optional<PixelRect>& viewport);

// The pixels a drawing plan's picture covers on the surface, for drawing on the processor: the
// drawing rectangle scaled by the plan's scale about its centre, rounded to whole pixels and at
// least one pixel each way. None when the plan draws nothing.
std::optional<PixelRect> picture_rect(const DrawPlan& plan, std::uint32_t surface_width,
                                      std::uint32_t surface_height);

}  // namespace media_engine::video
