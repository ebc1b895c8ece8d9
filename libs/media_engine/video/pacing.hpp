// Adaptive playout of one watched stream: learns the spread of network delay from the last 120
// frames, plays out a jitter margin (2 to 34 ms) above the fastest frame, keeps at most 4 frames
// waiting and hands out the newest frame that is due; older due frames are dropped, never shown
// late in sequence. Instants are passed in, so the pacer runs on any clock.
//
// Threading: owned by one render thread; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "media_engine/video/view.hpp"

namespace media_engine::video {

class Pacer {
  public:
    static constexpr std::size_t kQueue = 4;
    static constexpr std::size_t kWindow = 120;
    static constexpr std::int64_t kMinMarginUs = 2'000;
    static constexpr std::int64_t kMaxMarginUs = 34'000;
    static constexpr std::int64_t kMaxStepUs = 2'000'000;  // a longer timestamp jump restarts

    Pacer() : Pacer(Clock::now()) {}
    explicit Pacer(Instant epoch) : epoch_(epoch) {}

    void push(TimedFrame frame);
    // The due time of the oldest waiting frame, none when nothing waits.
    std::optional<Instant> next_due() const;
    // The newest frame due by `now` + `slack`; every older due frame is dropped.
    std::optional<TimedFrame> pick(Instant now, Clock::duration slack);

    std::int64_t min_offset_us() const noexcept { return min_offset_us_; }
    std::int64_t margin_us() const noexcept { return margin_us_; }
    std::uint64_t shown() const noexcept { return shown_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::size_t queued() const noexcept { return queue_.size(); }
    std::size_t offsets() const noexcept { return offsets_.size(); }

  private:
    Instant due(const TimedFrame& frame) const;
    std::int64_t micros_since_epoch(Instant at) const;

    std::optional<std::int64_t> last_timestamp_us_;
    std::deque<TimedFrame> queue_;
    std::deque<std::int64_t> offsets_;
    Instant epoch_;
    std::int64_t min_offset_us_ = 0;
    std::int64_t margin_us_ = kMinMarginUs;
    std::uint64_t shown_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace media_engine::video
