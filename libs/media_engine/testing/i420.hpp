// An I420 picture in memory for tests and benchmarks, its rows padded past the width so that
// a reader taking the width for the stride shows it.
#pragma once

#include <cstdint>
#include <vector>

#include "media_engine/video/view.hpp"

namespace media_engine::testing {

// Keeps the three planes in vectors filled with constant bytes, which a test overwrites through
// the writable row pointers and a reader then sees through the I420Buffer overrides, with
// unwritten bytes and padding keeping the fill.
class OwnedI420 : public video::I420Buffer {
  public:
    // Width 5 with the default padding puts luma rows 29 bytes apart and chroma rows 3 + 12 = 15;
    // a padding of 1 halves to 0, leaving chroma rows unpadded.
    OwnedI420(std::uint32_t width, std::uint32_t height, std::uint32_t padding = 24)
        : width_(width),
          height_(height),
          stride_y_(width + padding),
          stride_c_(chroma_width() + padding / 2),
          y_(static_cast<std::size_t>(stride_y_) * height, 0xEE),
          u_(static_cast<std::size_t>(stride_c_) * chroma_height(), 0x11),
          v_(static_cast<std::size_t>(stride_c_) * chroma_height(), 0x11) {}

    // Rounds up so that an odd width keeps its last column: 5 gives 3.
    std::uint32_t chroma_width() const { return (width_ + 1) / 2; }
    std::uint32_t chroma_height() const { return (height_ + 1) / 2; }
    // `row` is not checked; it must stay below height() here and below chroma_height() for the
    // chroma planes.
    std::uint8_t* row_y(std::uint32_t row) { return y_.data() + row * stride_y_; }
    std::uint8_t* row_u(std::uint32_t row) { return u_.data() + row * stride_c_; }
    std::uint8_t* row_v(std::uint32_t row) { return v_.data() + row * stride_c_; }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    const std::uint8_t* data_y() const override { return y_.data(); }
    const std::uint8_t* data_u() const override { return u_.data(); }
    const std::uint8_t* data_v() const override { return v_.data(); }
    std::uint32_t stride_y() const override { return stride_y_; }
    std::uint32_t stride_u() const override { return stride_c_; }
    std::uint32_t stride_v() const override { return stride_c_; }

  private:
    // Initialised in this order: stride_c_ needs width_ through chroma_width(), and the planes
    // need the strides and height_.
    std::uint32_t width_, height_, stride_y_, stride_c_;
    std::vector<std::uint8_t> y_, u_, v_;
};

}  // namespace media_engine::testing
