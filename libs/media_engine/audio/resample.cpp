/*
 * Feeds mono input through libsoxr in fixed chunks and queues the result in a ring. Samples gather
 * in a chunk buffer until it is full, pass through the converter into a scratch buffer and go from
 * there into the ring's producer end, while readers use the consumer end. Buffers are sized once
 * at construction from the input rate.
 */
#include "media_engine/audio/resample.hpp"

#include <soxr.h>

#include <algorithm>

#include "media_engine/audio/engine.hpp"

namespace media_engine::audio {

// Sole owner of the libsoxr handle; a copy would delete it twice.
struct CaptureResampler::Converter {
    explicit Converter(soxr_t s) : soxr(s) {}
    ~Converter() { soxr_delete(soxr); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    soxr_t soxr;
};

error::Result<std::optional<CaptureResampler>> CaptureResampler::make(std::uint32_t rate) {
    // An empty optional is a success meaning no conversion is needed. Zero must be refused before
    // the constructor divides by the rate.
    if (rate == kSampleRate) return std::nullopt;
    if (rate == 0) return std::unexpected(error::Error::resampler("input rate 0 Hz"));
    // At 44,100 Hz a chunk is 441 samples; at 11,025 Hz it is 111, rounded up from 110.25.
    const std::size_t chunk = resampler_chunk(rate);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // Small transforms keep the converter's output bursts (and so its delay) near one chunk.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // These are exponents: 256 and 1,024 points.
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 10;
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(static_cast<double>(rate), static_cast<double>(kSampleRate), 1, &err,
                           &io, &quality, &runtime);
    if (err || !s) {
        if (s) soxr_delete(s);
        return std::unexpected(error::Error::resampler(err ? err : "soxr_create failed"));
    }
    return std::optional(
        CaptureResampler(rate, chunk, std::make_unique<Converter>(s), make_ring(kOutputCapacity)));
}

// At 44,100 Hz a chunk yields 480 samples, so scratch holds 2 * 481 + 64 = 1,026.
CaptureResampler::CaptureResampler(std::uint32_t rate, std::size_t chunk,
                                   std::unique_ptr<Converter> converter,
                                   std::pair<RingProducer, RingConsumer> output)
    : rate_(rate),
      chunk_(chunk),
      converter_(std::move(converter)),
      input_(chunk, 0.0f),
      // Twice one chunk's share of output: the converter releases its work in bursts.
      scratch_(2 * (chunk * kSampleRate / rate + 1) + 64, 0.0f),
      out_write_(std::move(output.first)),
      out_read_(std::move(output.second)) {}

// Defaulted here because Converter is incomplete in the header. A moved-from object has no
// converter and may only be assigned to or destroyed.
CaptureResampler::CaptureResampler(CaptureResampler&&) noexcept = default;
CaptureResampler& CaptureResampler::operator=(CaptureResampler&&) noexcept = default;
CaptureResampler::~CaptureResampler() = default;

std::optional<error::Error> CaptureResampler::push(std::span<const float> samples) noexcept {
    while (!samples.empty()) {
        // With chunks of 441, pushing 1,000 samples into an empty buffer converts two chunks and
        // keeps 118 for the next call.
        const std::size_t k = std::min(samples.size(), chunk_ - filled_);
        std::copy_n(samples.data(), k, input_.data() + filled_);
        filled_ += k;
        samples = samples.subspan(k);
        if (filled_ < chunk_) break;
        // Reset before converting, so that after an error the next push starts a fresh chunk.
        filled_ = 0;
        const float* in = input_.data();
        std::size_t in_len = chunk_;
        // Drain until the converter has nothing more for this chunk.
        for (;;) {
            std::size_t consumed = 0;
            std::size_t produced = 0;
            soxr_error_t err = soxr_process(converter_->soxr, in, in_len, &consumed,
                                            scratch_.data(), scratch_.size(), &produced);
            if (err) return error::Error::resampler(err);
            // The returned count is ignored: output beyond the ring's free room is dropped.
            out_write_.push(std::span<const float>(scratch_.data(), produced));
            in += consumed;
            in_len -= consumed;
            // A full scratch buffer may mean more output is waiting, so another round follows even
            // with no input left.
            if (produced < scratch_.size() && in_len == 0) break;
        }
    }
    return std::nullopt;
}

// Leaves out the partly filled chunk and the samples queued in the ring.
double CaptureResampler::delay_frames() const noexcept {
    return soxr_delay(converter_->soxr);
}

}  // namespace media_engine::audio
