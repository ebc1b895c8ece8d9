// The conversion step of the capture thread, on its own so that the benchmark times exactly it:
// 32-bit desktop pixels (B, G, R, X in memory) to I420, then scaled to the encode size. Both
// buffers are kept across frames and reallocated only when a size changes.
#pragma once

#include <cstdint>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "media_engine/capture/capture.hpp"

namespace media_engine::video::share {

class I420Converter {
  public:
    I420Converter(std::uint32_t fps, bool detail, ResolutionCap cap);

    // The picture at the encode size that the rules give for this frame's size; valid until the
    // next call. The frame must be at least 2 x 2.
    I420Frame convert(const std::uint8_t* argb, int stride, int width, int height,
                      std::int64_t timestamp_us);

  private:
    std::uint32_t fps_;
    bool detail_;
    ResolutionCap cap_;
    rtc::scoped_refptr<webrtc::I420Buffer> buffer_;
    rtc::scoped_refptr<webrtc::I420Buffer> scaled_;
};

}  // namespace media_engine::video::share
