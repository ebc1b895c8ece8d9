/*
 * Moves float samples between two threads through a fixed buffer and two running counters. The
 * producer advances one counter and the consumer the other; their difference is the fill, and each
 * modulo the capacity gives a position. Each end reads its own counter relaxed and the other's
 * with acquire, which pairs with the release store that ends a push or pop.
 */
#include "media_engine/audio/ring.hpp"

#include <algorithm>

namespace media_engine::audio {

// Both ends share the state, so it lives until the last one goes. Zero capacity becomes 1 because
// positions are taken modulo the capacity.
std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
    auto state = std::make_shared<detail::RingState>(std::max<std::size_t>(capacity, 1));
    return {RingProducer(state), RingConsumer(state)};
}

// Exact or too low when called by the producer, since a concurrent pop can only add room.
std::size_t RingProducer::free() const noexcept {
    auto& s = *state_;
    std::uint64_t w = s.written.load(std::memory_order_relaxed);
    std::uint64_t r = s.read.load(std::memory_order_acquire);
    return s.capacity - static_cast<std::size_t>(w - r);
}

std::size_t RingProducer::push(std::span<const float> samples) noexcept {
    auto& s = *state_;
    const std::uint64_t w = s.written.load(std::memory_order_relaxed);
    const std::uint64_t r = s.read.load(std::memory_order_acquire);
    const std::size_t n = std::min(samples.size(), s.capacity - static_cast<std::size_t>(w - r));
    const std::size_t at = static_cast<std::size_t>(w % s.capacity);
    // Splits the copy at the buffer's end. With capacity 8, written 14 and read 10, a push of 6
    // accepts 4: two at index 6, two at index 0.
    const std::size_t first = std::min(n, s.capacity - at);
    std::copy_n(samples.data(), first, s.samples.get() + at);
    std::copy_n(samples.data() + first, n - first, s.samples.get());
    // Stored after the copies, so a consumer that sees the new count also sees the samples.
    s.written.store(w + n, std::memory_order_release);
    return n;
}

std::size_t RingConsumer::available() const noexcept {
    auto& s = *state_;
    std::uint64_t w = s.written.load(std::memory_order_acquire);
    std::uint64_t r = s.read.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(w - r);
}

std::size_t RingConsumer::pop(std::span<float> out) noexcept {
    auto& s = *state_;
    const std::uint64_t w = s.written.load(std::memory_order_acquire);
    const std::uint64_t r = s.read.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), static_cast<std::size_t>(w - r));
    const std::size_t at = static_cast<std::size_t>(r % s.capacity);
    const std::size_t first = std::min(n, s.capacity - at);
    std::copy_n(s.samples.get() + at, first, out.data());
    std::copy_n(s.samples.get(), n - first, out.data() + first);
    // Only now may the producer overwrite these slots, as they have been copied out.
    s.read.store(r + n, std::memory_order_release);
    return n;
}

std::optional<float> RingConsumer::pop_one() noexcept {
    float v;
    if (pop(std::span(&v, 1)) == 0) return std::nullopt;
    return v;
}

}  // namespace media_engine::audio
