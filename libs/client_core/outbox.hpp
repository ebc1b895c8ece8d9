// The message outbox: messages are sent optimistically, at most one per channel at a time and in
// queue order, retried with backoff on transient failures and moved to a failed list otherwise.
// The `Outbox` is plain data with no lock; the core holds it in a `SharedOutbox`, which lets it
// be reached only under its own mutex, beside the wake-up signal of the session's worker.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_core/backoff.hpp"
#include "client_core/error.hpp"
#include "client_core/guarded.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "protocol/snowflake.hpp"

namespace client_core {

// One queued or failed message.
struct Pending {
    std::string nonce;  // the message's ULID; identifies the entry
    protocol::Snowflake channel_id;
    std::string content;
    std::vector<protocol::Snowflake> attachment_ids;
    std::uint32_t attempts = 0;        // retryable failures so far, saturating
    Clock::time_point due{};           // earliest time of the next send
    bool in_flight = false;            // taken by the worker and not settled yet
    std::uint64_t generation = 0;      // the session that queued it; never sent by another
    std::optional<ClientError> error;  // why it failed, while in the failed list
};

// How a failed send goes on: tried again (not before `min_wait` when given) or failed for good.
struct SendVerdict {
    bool retry = false;
    std::optional<Duration> min_wait;
    friend bool operator==(const SendVerdict&, const SendVerdict&) = default;
};
// Transport failures, rate limits, internal errors and bodiless 408 and 5xx replies are retried;
// everything else fails.
SendVerdict classify_send_failure(const ClientError& error);

class Outbox {
  public:
    static constexpr std::size_t max_failed = 100;
    static constexpr std::size_t max_attachments = 10;

    Outbox(Duration retry_base, Duration retry_max)
        : retry_base_(retry_base), retry_max_(retry_max) {}

    void push(Pending entry);
    // The eligible entries due at `now`, marked in flight; copies in queue order. Only the first
    // queued entry of each channel is eligible, and only while it is not in flight.
    std::vector<Pending> take_due(Clock::time_point now);
    // The earliest due time among the eligible entries.
    std::optional<Clock::time_point> next_due() const;
    // Removes the entry from the queue, else from the failed list.
    std::optional<Pending> acknowledge(std::string_view nonce);
    // Queued entry only: due later by the backoff delay (at least `min_wait`), one more attempt.
    void retry_later(std::string_view nonce, Clock::time_point now,
                     std::optional<Duration> min_wait = std::nullopt);
    // Queued entry only: moved to the failed list with its error (the list's oldest dropped
    // beyond `max_failed`).
    std::optional<Pending> fail(std::string_view nonce, ClientError error);
    // Failed entry only: back of the queue, attempts 0, due now, owned by session `generation`.
    bool retry_failed(std::string_view nonce, Clock::time_point now, std::uint64_t generation);
    bool discard_failed(std::string_view nonce);
    // Every entry not in flight becomes due at `now` (a fresh gateway connection).
    void make_due(Clock::time_point now);
    // Removes and returns the queued entries of any session other than `generation`, in queue
    // order: an ended session's message is never sent by a later one.
    std::vector<Pending> take_stale(std::uint64_t generation);
    // Removes a queued entry that is not in flight (a send that lost its session meanwhile).
    std::optional<Pending> withdraw(std::string_view nonce);
    // Empties the failed list silently and returns every queued entry in queue order.
    std::vector<Pending> drain();
    // Session `generation`'s entries as the page sees them: the queued ones in queue order, then
    // the failed ones oldest first with their errors. Another session's are never listed.
    std::vector<UnsentMessage> unsent(std::uint64_t generation) const;

    const std::deque<Pending>& queue() const { return queue_; }
    const std::deque<Pending>& failed() const { return failed_; }

  private:
    Duration retry_base_;
    Duration retry_max_;
    std::deque<Pending> queue_;
    std::deque<Pending> failed_;
};

// The outbox as the core holds it. `wake` tells the worker that there is new work: the worker
// reads the signal's epoch before looking, so no wake given meanwhile is lost.
class SharedOutbox {
  public:
    SharedOutbox(Duration retry_base, Duration retry_max)
        : outbox_(Outbox(retry_base, retry_max)) {}

    template <class F>
    auto read(F&& f) const {
        return outbox_.read(std::forward<F>(f));
    }
    template <class F>
    auto write(F&& f) {
        return outbox_.write(std::forward<F>(f));
    }

    WakeSignal wake;

  private:
    Guarded<Outbox> outbox_;
};

}  // namespace client_core
