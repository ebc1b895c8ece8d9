/*
 * Decides when each frame of a stream is shown. push compares a frame's arrival with its
 * timestamp, and the smallest and the 90th percentile difference in the window set the offset and
 * margin that due adds to the timestamps. Because due reads these values afresh, a push also moves
 * the due times of frames already waiting.
 */
#include "media_engine/video/pacing.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace media_engine::video {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Timestamps come from the network, so their arithmetic saturates instead of overflowing.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // An overflowing sum has operands of the same sign, so the sign of `b` tells which end was
    // passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

Instant after(Instant from, std::int64_t us) {
    using std::chrono::duration_cast;
    // Compared in microseconds before converting, as the clock's finer ticks could overflow first.
    const auto room = duration_cast<std::chrono::microseconds>(Instant::max() - from).count();
    if (us >= room) return Instant::max();
    return from + duration_cast<Clock::duration>(std::chrono::microseconds(us));
}

}  // namespace

std::int64_t Pacer::micros_since_epoch(Instant at) const {
    if (at <= epoch_) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(at - epoch_).count();
}

Instant Pacer::due(const TimedFrame& frame) const {
    const std::int64_t us =
        std::max<std::int64_t>(0, sat_add(sat_add(min_offset_us_, margin_us_), frame.timestamp_us));
    // With offset 5000, margin 2000 and timestamp 40000, a frame is due 47000 µs after the epoch,
    // but not before it arrived.
    return std::max(frame.arrived, after(epoch_, us));
}

void Pacer::push(TimedFrame frame) {
    if (last_timestamp_us_) {
        const std::int64_t step = sat_sub(frame.timestamp_us, *last_timestamp_us_);
        if (step < 1 || step > kMaxStepUs) {
            // A repeated, earlier or far later timestamp: a new stream as far as pacing goes.
            offsets_.clear();
            // Waiting frames of the old timeline cannot be placed by the new offsets, so they
            // count as dropped.
            dropped_ += queue_.size();
            queue_.clear();
        }
    }
    last_timestamp_us_ = frame.timestamp_us;

    offsets_.push_back(sat_sub(micros_since_epoch(frame.arrived), frame.timestamp_us));
    while (offsets_.size() > kWindow) offsets_.pop_front();

    std::vector<std::int64_t> sorted(offsets_.begin(), offsets_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    min_offset_us_ = sorted.front();
    // With 120 offsets this is index 107; with one it is index 0, so the spread is 0 and the
    // margin rises to its minimum.
    const std::int64_t p90 = sorted[(n - 1) * 9 / 10];
    margin_us_ = std::clamp(sat_sub(p90, min_offset_us_), kMinMarginUs, kMaxMarginUs);

    queue_.push_back(std::move(frame));
    while (queue_.size() > kQueue) {
        queue_.pop_front();
        ++dropped_;
    }
}

std::optional<Instant> Pacer::next_due() const {
    if (queue_.empty()) return std::nullopt;
    return due(queue_.front());
}

std::optional<TimedFrame> Pacer::pick(Instant now, Clock::duration slack) {
    const Instant limit = now + slack;
    std::optional<TimedFrame> candidate;
    while (!queue_.empty() && due(queue_.front()) <= limit) {
        // The candidate held so far is about to be replaced by a newer due frame.
        if (candidate) ++dropped_;
        candidate = std::move(queue_.front());
        queue_.pop_front();
    }
    if (candidate) ++shown_;
    return candidate;
}

}  // namespace media_engine::video
