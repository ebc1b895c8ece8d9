/*
 * Turns each grabbed 32-bit picture into I420 at its own size first, then scales that to the
 * encode size when the two differ. Later calls overwrite both buffers.
 */
#include "media_engine/capture/convert.hpp"

#include "libyuv/convert.h"

namespace media_engine::video::share {
namespace {

void resize(rtc::scoped_refptr<webrtc::I420Buffer>& buffer, int width, int height) {
    if (!buffer || buffer->width() != width || buffer->height() != height)
        buffer = webrtc::I420Buffer::Create(width, height);
}

// Borrows the planes without holding a reference, so the result lasts only as long as the buffer
// stays in place and unchanged.
I420Frame view(const webrtc::I420Buffer& b, Size size, std::int64_t ts) {
    return {size, ts, b.DataY(), b.DataU(), b.DataV(), b.StrideY(), b.StrideU(), b.StrideV()};
}

}  // namespace

// The 2 x 2 buffer is a placeholder that the first frame of another size replaces; `scaled_` stays
// null until a frame needs scaling.
I420Converter::I420Converter(std::uint32_t fps, bool detail, ResolutionCap cap)
    : fps_(fps), detail_(detail), cap_(cap), buffer_(webrtc::I420Buffer::Create(2, 2)) {}

I420Frame I420Converter::convert(const std::uint8_t* argb, int stride, int width, int height,
                                 std::int64_t timestamp_us) {
    resize(buffer_, width, height);
    libyuv::ARGBToI420(argb, stride, buffer_->MutableDataY(), buffer_->StrideY(),
                       buffer_->MutableDataU(), buffer_->StrideU(), buffer_->MutableDataV(),
                       buffer_->StrideV(), width, height);
    const Size source{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    // Worked out anew for each frame, since the source's size may change between calls.
    const Size encode = output_size(source.width, source.height, cap_, fps_, detail_);
    if (encode == source) return view(*buffer_, encode, timestamp_us);
    resize(scaled_, int(encode.width), int(encode.height));
    scaled_->ScaleFrom(*buffer_);
    return view(*scaled_, encode, timestamp_us);
}

}  // namespace media_engine::video::share
