// Converts mono capture from the input device's rate to the engine's 48 kHz with libsoxr, fed in
// fixed chunks of 10 ms of input (rounded up). Converted samples queue in a preallocated FIFO
// from which the engine takes 480 at a time.
//
// Threading: owned by the engine thread. `push` and `take` allocate nothing once the converter
// has seen its first chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media_engine/audio/ring.hpp"
#include "media_engine/error.hpp"

namespace media_engine::audio {

class CaptureResampler {
  public:
    static constexpr std::size_t kOutputCapacity = 3'840;  // 80 ms of 48 kHz

    // None at 48 kHz; an error when the converter cannot be built.
    static error::Result<std::optional<CaptureResampler>> make(std::uint32_t rate);

    CaptureResampler(CaptureResampler&&) noexcept;
    CaptureResampler& operator=(CaptureResampler&&) noexcept;
    ~CaptureResampler();

    // Converts `samples` at the input rate; converted output queues for `take`. On a conversion
    // failure the samples not yet copied in are not consumed.
    std::optional<error::Error> push(std::span<const float> samples) noexcept;

    // Converted samples waiting, and taking them from the front.
    std::size_t available() const noexcept { return out_read_.available(); }
    std::size_t take(std::span<float> out) noexcept { return out_read_.pop(out); }

    // The converter's current delay in 48 kHz frames, as libsoxr reports it.
    double delay_frames() const noexcept;

    std::size_t chunk() const noexcept { return chunk_; }
    std::uint32_t rate() const noexcept { return rate_; }

  private:
    struct Converter;
    CaptureResampler(std::uint32_t rate, std::size_t chunk, std::unique_ptr<Converter> converter,
                     std::pair<RingProducer, RingConsumer> output);

    std::uint32_t rate_;
    std::size_t chunk_;
    std::unique_ptr<Converter> converter_;
    std::vector<float> input_;
    std::size_t filled_ = 0;
    std::vector<float> scratch_;
    RingProducer out_write_;
    RingConsumer out_read_;
};

// 10 ms of input at `rate`, rounded up.
constexpr std::size_t resampler_chunk(std::uint32_t rate) noexcept {
    return (rate + 99) / 100;
}

}  // namespace media_engine::audio
