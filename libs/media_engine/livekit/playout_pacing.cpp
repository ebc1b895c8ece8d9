#include "media_engine/livekit/playout_pacing.hpp"

#include <algorithm>
#include <utility>

namespace media_engine::livekit {

namespace {

using namespace std::chrono_literals;

// Callbacks before their fewest pulls tell when the next is due.
constexpr std::uint32_t kSettle = 4;
// Late callbacks in a row after which the phase follows them.
constexpr std::uint32_t kPhaseWindow = 32;
// A need is forgotten by this much per second of blocks, so that one bad second (another
// program's burst of work) costs latency for a while, not for good.
constexpr std::uint64_t kForgetBlocks = 100;
constexpr std::chrono::nanoseconds kForgetStep = 100us;
// A missing block: more at once than any measured need would have asked.
constexpr std::chrono::nanoseconds kWidenStep = 2ms;

std::int64_t to_ns(PlayoutPacing::Clock::time_point t) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

PlayoutPacing::Clock::time_point from_ns(std::int64_t ns) noexcept {
    return PlayoutPacing::Clock::time_point(
        std::chrono::duration_cast<PlayoutPacing::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

void PlayoutPacing::pulled(Clock::time_point now) noexcept {
    const std::uint64_t index = pulls_.load(std::memory_order_relaxed);
    const bool same_callback = run_ > 0 && now - last_pull_ < kBackToBack;
    last_pull_ = now;
    // The decoding side had this pull's block to make since the last callback when the lead
    // asked for it then (what a callback's first pulls add comes too late for its last ones); a
    // pull beyond that lead finds none by the lead's fault, not the margin's.
    if (!same_callback) {
        asked_ = lead_end_;
        callback_late_ = false;
    }
    const bool ready = ready_.load(std::memory_order_acquire) > index;
    if (!ready && index < asked_ && !std::exchange(callback_late_, true))
        late_.fetch_add(1, std::memory_order_relaxed);
    if (same_callback) {
        ++run_;
    } else {
        if (run_ > 0) {
            // Smoothed from the time the first callback's blocks play: a device plays in real
            // time, and a single interval may be far off.
            if (interval_.count() == 0) interval_ = kBlock * run_;
            interval_ += (std::chrono::nanoseconds(now - started_) - interval_) / 32;
            // The lead: the most any callback took in the window, the one that just ended
            // included however long ago it began.
            recent_[complete_ % recent_.size()] = {started_, run_};
            std::uint32_t most = run_;
            const auto known = std::min<std::uint64_t>(complete_ + 1, recent_.size());
            for (std::uint64_t back = 1; back < known; ++back) {
                const Counted& c = recent_[(complete_ - back) % recent_.size()];
                if (now - c.started > kLeadWindow) break;
                most = std::max(most, c.pulls);
            }
            burst_.store(std::min(most, kMaxLead), std::memory_order_relaxed);
            counts_[complete_++ % counts_.size()] = run_;
            // The whole lead was ready this long before the callback.
            if (ready) {
                const std::int64_t slack = to_ns(now) - ready_ns_.load(std::memory_order_relaxed);
                std::int64_t least = slack_ns_.load(std::memory_order_relaxed);
                while (slack < least &&
                       !slack_ns_.compare_exchange_weak(least, slack, std::memory_order_relaxed)) {
                }
            }
        }
        // Earlier than expected: that is the phase. Later: most likely a late wake-up, which
        // leaves the phase; only when a whole window of callbacks came late does the phase move,
        // by the least of their delays (the clock's phase moved, not its wake-ups). Moving by a
        // share of each delay instead crept later under late wake-ups alone, and the callback
        // after them, on time, found its block missing. Much later, a pause, after which it
        // starts afresh.
        const auto expected = phase_ + interval_;
        if (run_ == 0 || interval_.count() == 0 || now <= expected || now - expected > interval_) {
            phase_ = now;
            late_callbacks_ = 0;
        } else {
            phase_ = expected;
            least_late_ =
                late_callbacks_ == 0 ? now - expected : std::min(least_late_, now - expected);
            if (++late_callbacks_ == kPhaseWindow) {
                phase_ += least_late_;
                late_callbacks_ = 0;
            }
        }
        started_ = now;
        run_ = 1;
    }
    if (run_ > burst_.load(std::memory_order_relaxed))
        burst_.store(std::min(run_, kMaxLead), std::memory_order_relaxed);
    // The next callback comes after one interval, and at the latest when the blocks of one
    // callback have played: as many as the last callbacks took at the least (four of a
    // 2048-frame output's four or five, whose five include what was left of a block before),
    // whatever this one took so far. Until a few callbacks came, one block: the first one's
    // count tells little of the next.
    const std::uint32_t burst = burst_.load(std::memory_order_relaxed);
    auto played = kBlock;
    if (complete_ >= kSettle) {
        const auto counted = std::min<std::size_t>(complete_, counts_.size());
        played *= *std::min_element(counts_.begin(), counts_.begin() + counted);
    }
    const auto next = interval_.count() == 0 ? played : std::min(interval_, played);
    due_ns_.store(to_ns(phase_ + next), std::memory_order_relaxed);
    lead_end_ = index + 1 + burst;
    pulls_.store(index + 1, std::memory_order_release);
}

PlayoutPacing::Plan PlayoutPacing::plan(Clock::time_point now) noexcept {
    const std::uint64_t pulls = pulls_.load(std::memory_order_acquire);
    if (pulls == 0) return {};  // no output yet: nothing is decoded for nobody
    if (const auto late = late_.load(std::memory_order_relaxed); late != seen_late_) {
        seen_late_ = late;
        need_ = std::max(need_, margin_ + kWidenStep);
        since_forgetting_ = 0;
    }
    if (const auto slack = slack_ns_.exchange(kNoSlack, std::memory_order_relaxed);
        slack != kNoSlack) {
        // Ready `slack` before the callback with this margin: the margin could have been that
        // much less.
        const auto need = margin_ - std::chrono::nanoseconds(slack) + kSpare;
        if (need > need_) {
            need_ = need;
            since_forgetting_ = 0;
        }
    }
    margin_ = std::clamp(need_, kMinMargin, kMaxMargin);
    // Behind the output (a late wake-up): the missed blocks played as silence; decoding them
    // now would only add latency.
    planned_ = std::max(planned_, pulls);
    const std::uint64_t target = pulls + burst_.load(std::memory_order_relaxed);
    if (planned_ >= target) return {};
    const auto due = from_ns(due_ns_.load(std::memory_order_relaxed)) - margin_;
    if (now < due) return {.first = 0, .count = 0, .wait_until = due};
    since_forgetting_ += target - planned_;
    if (since_forgetting_ >= kForgetBlocks) {
        need_ = std::max(need_ - kForgetStep, kMinMargin);
        since_forgetting_ = 0;
    }
    const Plan out{.first = planned_, .count = target - planned_, .wait_until = std::nullopt};
    planned_ = target;
    return out;
}

void PlayoutPacing::decoded(std::uint64_t to, Clock::time_point now) noexcept {
    ready_ns_.store(to_ns(now), std::memory_order_relaxed);
    ready_.store(to, std::memory_order_release);
}

}  // namespace media_engine::livekit
