// Lock-free single-producer single-consumer ring of 32-bit float samples, the only thing the
// device callbacks and the engine thread share besides atomics. It holds exactly the capacity it
// was made with. Neither end allocates or locks after `make_ring`.
//
// Threading: one thread owns the producer end, one the consumer end; each end is move-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace media_engine::audio {

namespace detail {
struct RingState {
    explicit RingState(std::size_t capacity)
        : capacity(capacity), samples(std::make_unique<float[]>(capacity)) {}
    const std::size_t capacity;
    const std::unique_ptr<float[]> samples;
    // Counts of samples ever written and read; their difference is the fill. Apart so that the
    // two ends do not share a cache line.
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> read{0};
};
}  // namespace detail

class RingProducer {
  public:
    // Writes from the front of `samples` until the ring is full; returns how many went in.
    std::size_t push(std::span<const float> samples) noexcept;
    // Room left for writing.
    std::size_t free() const noexcept;
    std::size_t capacity() const noexcept { return state_->capacity; }

  private:
    friend std::pair<RingProducer, class RingConsumer> make_ring(std::size_t);
    explicit RingProducer(std::shared_ptr<detail::RingState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::RingState> state_;
};

class RingConsumer {
  public:
    // Reads into the front of `out` as far as samples are queued; returns how many were read.
    std::size_t pop(std::span<float> out) noexcept;
    std::optional<float> pop_one() noexcept;
    // Samples queued for reading.
    std::size_t available() const noexcept;
    std::size_t capacity() const noexcept { return state_->capacity; }

  private:
    friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
    explicit RingConsumer(std::shared_ptr<detail::RingState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::RingState> state_;
};

// A ring of `capacity` samples (at least 1) and its two ends.
std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity);

}  // namespace media_engine::audio
