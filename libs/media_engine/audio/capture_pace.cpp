#include "media_engine/audio/capture_pace.hpp"

#include <algorithm>
#include <cmath>

namespace media_engine::audio {

namespace {

// Pushes closer together than this are chunks of one delivery.
constexpr double kSameDeliveryNs = 2e6;

double to_ns(CapturePace::Clock::time_point t) noexcept {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

CapturePace::CapturePace(std::uint32_t rate) noexcept
    : real_ns_(1e9 / static_cast<double>(rate == 0 ? 1 : rate)),
      paced_ns_(real_ns_ / kSpeed),
      catch_up_ns_(real_ns_ / kCatchUp) {
    step_ns_.store(paced_ns_, std::memory_order_relaxed);
}

void CapturePace::pushed(std::uint64_t written, std::size_t samples,
                         Clock::time_point now) noexcept {
    const double t = to_ns(now);
    const double n = static_cast<double>(samples);
    const bool block =
        n * real_ns_ > static_cast<double>(std::chrono::nanoseconds(kLargestFragment).count());
    const bool same_delivery = started_ && t - last_push_ns_ < kSameDeliveryNs;
    last_push_ns_ = t;
    Line next{};
    if (started_ && end_ns_ > t && (same_delivery || block)) {
        // More of what is going out (the server hands a block over in several chunks), or a
        // block behind it: queued on the pace of a block.
        next.step_ns = same_delivery ? current_.step_ns : paced_ns_;
        end_ns_ += n * next.step_ns;
    } else if (started_ && end_ns_ > t) {
        // A fragment of a later delivery while audio still waits: the source is back to its
        // own timing, so from the sample due now on the wait and the fragment go at the
        // catch-up pace.
        const double waiting = (end_ns_ - t) / current_.step_ns;
        next.step_ns = catch_up_ns_;
        end_ns_ = t + (waiting + n) * next.step_ns;
    } else {
        // A fragment is due as it was captured, all of it by now; a block from now on.
        next.step_ns = paced_ns_;
        end_ns_ = (block ? t : t - n * real_ns_) + n * paced_ns_;
    }
    next.origin_ns = end_ns_ - static_cast<double>(written + samples) * next.step_ns;
    started_ = true;
    current_ = next;
    publish(next);
}

void CapturePace::publish(Line line) noexcept {
    const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    origin_ns_.store(line.origin_ns, std::memory_order_relaxed);
    step_ns_.store(line.step_ns, std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
}

CapturePace::Line CapturePace::line() const noexcept {
    for (;;) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        const Line l{origin_ns_.load(std::memory_order_relaxed),
                     step_ns_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) return l;
    }
}

std::uint64_t CapturePace::due(std::uint64_t read, Clock::time_point now) const noexcept {
    const Line l = line();
    const double since = to_ns(now) - l.origin_ns;
    if (since < 0) return 0;
    const auto last = static_cast<std::uint64_t>(std::floor(since / l.step_ns));
    return last < read ? 0 : last - read + 1;
}

CapturePace::Clock::time_point CapturePace::due_at(std::uint64_t read) const noexcept {
    const Line l = line();
    const double at = l.origin_ns + static_cast<double>(read) * l.step_ns;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(at)))));
}

}  // namespace media_engine::audio
