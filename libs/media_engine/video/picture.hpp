// Remote video drawn on the processor with libyuv, for where OpenGL would only run on the
// processor anyway (Mesa's llvmpipe, softpipe or swrast) or is missing: the frame is scaled and
// converted (BT.601, limited range) straight into a 32-bit image, letterboxed exactly as the GPU
// renderer draws it. The image's pixels are B, G, R, 255 in memory: cairo's ARGB32 and the X
// server's 24- and 32-bit true colour on a little-endian machine.
//
// Threading: one `Picture` belongs to one thread (a render thread); it holds no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media_engine/video/letterbox.hpp"
#include "media_engine/video/view.hpp"

namespace media_engine::video {

// Writable 32-bit pixels, `stride` bytes from one row to the next.
struct ArgbImage {
    std::uint8_t* data = nullptr;
    std::uint32_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Picture {
  public:
    // Takes `frame` (not null) in place of the one kept so far, which is released: the last
    // frame stays, so that it can be drawn again at another size or place without a copy.
    void keep(std::unique_ptr<I420Buffer> frame);

    // Clears `image` to opaque black and draws the kept frame into it, fitted with black bars
    // into the whole image or into `viewport` clipped to it; only black before the first frame.
    void paint(ArgbImage image, const std::optional<PixelRect>& viewport);

    // The luma size of the kept frame; none before the first.
    std::optional<PlaneSize> planes() const { return planes_; }
    // How many frames came in a new size (the first frame and each change of size).
    std::uint64_t planes_created() const noexcept { return planes_created_; }

  private:
    std::optional<PlaneSize> planes_;
    std::uint64_t planes_created_ = 0;
    std::unique_ptr<I420Buffer> frame_;  // the last frame kept
    std::vector<std::uint8_t> scaled_;   // the frame at the picture's size, all three planes
};

}  // namespace media_engine::video
