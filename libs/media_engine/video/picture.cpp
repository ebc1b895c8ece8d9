/*
 * Paints the last kept frame into a 32-bit image on the processor. keep stores the frame and its
 * size together, so once a plan says to draw there is a frame to read. paint asks the letterbox
 * functions for the picture's place, blackens the bars around it, and converts the frame directly
 * or through a scaled copy.
 */
#include "media_engine/video/picture.hpp"

#include <utility>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"

namespace media_engine::video {

namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000;

int i(std::uint32_t v) {
    return static_cast<int>(v);
}

void fill_black(const ArgbImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height) {
    // Bars are often empty, as when the picture fills the full width.
    if (width == 0 || height == 0) {
        return;
    }
    libyuv::ARGBRect(image.data, i(image.stride), i(x), i(y), i(width), i(height), kOpaqueBlack);
}

}  // namespace

void Picture::keep(std::unique_ptr<I420Buffer> frame) {
    const std::uint32_t w = frame->width();
    const std::uint32_t h = frame->height();
    if (!planes_ || planes_->width != w || planes_->height != h) {
        planes_ = PlaneSize{w, h};
        ++planes_created_;
    }
    frame_ = std::move(frame);
}

void Picture::paint(ArgbImage image, const std::optional<PixelRect>& viewport) {
    const DrawPlan plan = plan_draw(planes_, image.width, image.height, viewport);
    const auto at = picture_rect(plan, image.width, image.height);
    if (!at) {
        fill_black(image, 0, 0, image.width, image.height);
        return;
    }
    // Black only around the picture: the picture's own pixels are written once.
    fill_black(image, 0, 0, image.width, at->y);
    // The top and bottom bars span the whole image and the side bars only the picture's rows. A
    // picture of 100×50 at y 25 in a 100×100 image gets two bars of 25 rows and no side bars.
    fill_black(image, 0, at->y + at->height, image.width, image.height - at->y - at->height);
    fill_black(image, 0, at->y, at->x, at->height);
    fill_black(image, at->x + at->width, at->y, image.width - at->x - at->width, at->height);

    // Widened before multiplying, so that the byte offset is not computed in 32 bits.
    std::uint8_t* out = image.data + std::size_t{at->y} * image.stride + std::size_t{at->x} * 4;
    const I420Buffer& f = *frame_;
    const std::uint32_t w = planes_->width;
    const std::uint32_t h = planes_->height;
    if (at->width == w && at->height == h) {
        libyuv::I420ToARGB(f.data_y(), i(f.stride_y()), f.data_u(), i(f.stride_u()), f.data_v(),
                           i(f.stride_v()), out, i(image.stride), i(w), i(h));
        return;
    }
    // Scaled in I420 first: half the bytes of scaling the converted picture.
    const std::uint32_t sw = at->width;
    const std::uint32_t sh = at->height;
    // I420 chroma has half the size each way, rounded up: a 101×51 picture needs 51×26 samples per
    // chroma plane.
    const std::uint32_t scw = (sw + 1) / 2;
    const std::uint32_t sch = (sh + 1) / 2;
    const std::size_t luma = std::size_t{sw} * sh;
    const std::size_t chroma = std::size_t{scw} * sch;
    // The three planes lie one after the other without row padding, so each stride below equals
    // its plane's width. The vector keeps its memory from one paint to the next.
    scaled_.resize(luma + 2 * chroma);
    std::uint8_t* sy = scaled_.data();
    std::uint8_t* su = sy + luma;
    std::uint8_t* sv = su + chroma;
    libyuv::I420Scale(f.data_y(), i(f.stride_y()), f.data_u(), i(f.stride_u()), f.data_v(),
                      i(f.stride_v()), i(w), i(h), sy, i(sw), su, i(scw), sv, i(scw), i(sw), i(sh),
                      libyuv::kFilterBilinear);
    libyuv::I420ToARGB(sy, i(sw), su, i(scw), sv, i(scw), out, i(image.stride), i(sw), i(sh));
}

}  // namespace media_engine::video
