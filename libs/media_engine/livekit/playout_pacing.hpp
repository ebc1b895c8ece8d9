// When the playout's decoding thread decodes the next 10 ms blocks: a margin before the
// output's callback that takes them, not right after the one before. A block decoded early
// waits in its slot, and a packet that arrives meanwhile waits a block longer: decoding right
// after each pull added a whole block (10 ms) to the mouth-to-ear delay, and another for every
// block of lead.
//
// The render side reports each pull; pulls less than 2 ms apart came in one callback. From the
// callbacks it learns their interval and phase (the early edge: the next callback is expected
// at the earliest the last ones came, so that one that woke late does not make the next look
// late too, nor the next on-time one early), and how many blocks one callback takes (the largest
// count among the callbacks of the last 400 ms, and at least the last one's, up to what a slot
// holds: a 2048-frame callback takes four blocks or five, an 80 ms one eight; one outsized
// callback costs latency for 400 ms, not for the seconds a slow decay took). The decoding side
// decodes that many blocks ahead, a margin before the next callback is due.
//
// The margin is what the decoding side needs to have the whole lead ready, learnt from the
// callbacks: each first pull of a callback reports how long before it the last block was ready
// (its slack), and the margin becomes the largest need seen lately plus a little, forgotten
// slowly. A callback that finds missing a block the lead asked for, at any of its pulls, widens
// the margin at once; a pull beyond the lead (a callback larger than any before) widens the lead
// instead.
//
// Threading: `pulled` on the render side only (atomics: no lock, no allocation); `plan` and
// `decoded` on the decoding side only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace media_engine::livekit {

class PlayoutPacing {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kBlock = std::chrono::milliseconds(10);
    static constexpr std::chrono::nanoseconds kBackToBack = std::chrono::milliseconds(2);
    // Blocks decoded ahead at most: 200 ms, a callback longer than any output asks for.
    static constexpr std::uint32_t kMaxLead = 20;
    static constexpr std::chrono::nanoseconds kMinMargin = std::chrono::microseconds(1'000);
    static constexpr std::chrono::nanoseconds kStartMargin = std::chrono::microseconds(2'000);
    // Kept on top of the largest need seen: a wake-up a little later than any so far.
    static constexpr std::chrono::nanoseconds kSpare = std::chrono::microseconds(500);
    // Past one interval the margin decodes right after the pull; more would only add latency.
    static constexpr std::chrono::nanoseconds kMaxMargin = std::chrono::milliseconds(20);
    // How long a callback's count holds the lead up.
    static constexpr std::chrono::nanoseconds kLeadWindow = std::chrono::milliseconds(400);

    // The render side: one pull at `now`, after it took what was ready.
    void pulled(Clock::time_point now) noexcept;

    // The decoding side at `now`: decode `count` blocks now, the first of them for pull
    // `first`, then wait for the next pull or at most until `wait_until`.
    struct Plan {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::optional<Clock::time_point> wait_until;
    };
    Plan plan(Clock::time_point now) noexcept;
    // The decoding side, at `now`: the blocks for the pulls before `to` are in their slots.
    void decoded(std::uint64_t to, Clock::time_point now) noexcept;

    std::uint64_t pulls() const noexcept { return pulls_.load(std::memory_order_acquire); }
    // Blocks decoded ahead for one callback.
    std::uint32_t lead() const noexcept { return burst_.load(std::memory_order_relaxed); }
    // Callbacks that found missing a block the lead asked for.
    std::uint64_t late() const noexcept { return late_.load(std::memory_order_relaxed); }
    // The decoding side's.
    std::chrono::nanoseconds margin() const noexcept { return margin_; }

  private:
    static constexpr std::int64_t kNoSlack = std::numeric_limits<std::int64_t>::max();

    // Written by the render side.
    alignas(64) std::atomic<std::uint64_t> pulls_{0};
    std::atomic<std::int64_t> due_ns_{0};  // when the next callback may come
    std::atomic<std::uint32_t> burst_{1};
    std::atomic<std::uint64_t> late_{0};
    // The least slack since the decoding side last looked.
    std::atomic<std::int64_t> slack_ns_{kNoSlack};
    // The render side's own.
    Clock::time_point last_pull_{};
    Clock::time_point started_{};           // the current callback's first pull
    Clock::time_point phase_{};             // when it was expected, on the early edge
    std::chrono::nanoseconds interval_{0};  // smoothed; 0 until two callbacks came
    std::uint32_t run_ = 0;                 // pulls in the current callback
    std::uint64_t lead_end_ = 0;            // the pulls the lead asks blocks for, up to this
    std::uint64_t asked_ = 0;               // the same when the current callback began
    bool callback_late_ = false;            // the current callback found a block missing
    // The pulls of the last callbacks, and how many callbacks came.
    std::array<std::uint32_t, 8> counts_{};
    std::uint64_t complete_ = 0;
    // The last callbacks' starts and pulls, for the lead: 64 cover 400 ms of 10 ms callbacks
    // (shorter ones take one block each, which cannot hold the lead up).
    struct Counted {
        Clock::time_point started;
        std::uint32_t pulls;
    };
    std::array<Counted, 64> recent_{};
    // Callbacks in a row later than expected, and the least they were late by.
    std::uint32_t late_callbacks_ = 0;
    std::chrono::nanoseconds least_late_{0};

    // Written by the decoding side.
    alignas(64) std::atomic<std::uint64_t> ready_{0};
    std::atomic<std::int64_t> ready_ns_{0};  // when the last of them was
    // The decoding side's own.
    std::uint64_t planned_ = 0;
    std::uint64_t seen_late_ = 0;
    std::uint64_t since_forgetting_ = 0;  // blocks
    std::chrono::nanoseconds need_{kStartMargin};
    std::chrono::nanoseconds margin_ = kStartMargin;
};

}  // namespace media_engine::livekit
