#include "media_engine/audio/capture_pace.hpp"

#include <cmath>

namespace media_engine::audio {

namespace {

double to_ns(CapturePace::Clock::time_point t) noexcept {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

CapturePace::CapturePace(std::uint32_t rate) noexcept
    : real_ns_(1e9 / static_cast<double>(rate == 0 ? 1 : rate)), paced_ns_(real_ns_ / kSpeed) {}

void CapturePace::pushed(std::uint64_t written, std::size_t samples,
                         Clock::time_point now) noexcept {
    const double t = to_ns(now);
    const double length = static_cast<double>(samples) * real_ns_;
    double start;
    if (started_ && end_ns_ > t)
        start = end_ns_;  // behind a block still going out
    else if (length <= static_cast<double>(std::chrono::nanoseconds(kLargestFragment).count()))
        start = t - length;  // a fragment: due as it was captured, all of it by now
    else
        start = t;  // a block: due from now on
    started_ = true;
    end_ns_ = start + static_cast<double>(samples) * paced_ns_;
    origin_ns_.store(
        std::llround(end_ns_ - static_cast<double>(written + samples) * paced_ns_),
        std::memory_order_relaxed);
}

std::uint64_t CapturePace::due(std::uint64_t read, Clock::time_point now) const noexcept {
    const double since =
        to_ns(now) - static_cast<double>(origin_ns_.load(std::memory_order_relaxed));
    if (since < 0) return 0;
    const auto last = static_cast<std::uint64_t>(std::floor(since / paced_ns_));
    return last < read ? 0 : last - read + 1;
}

CapturePace::Clock::time_point CapturePace::due_at(std::uint64_t read) const noexcept {
    const double at = static_cast<double>(origin_ns_.load(std::memory_order_relaxed)) +
                      static_cast<double>(read) * paced_ns_;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(at)))));
}

}  // namespace media_engine::audio
