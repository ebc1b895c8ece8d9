// The outbox's queue rules and the classification of failed sends.
#include "client_core/outbox.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace client_core {

using protocol::ApiError;

namespace {

// Turns a server-given wait into a Duration without overflow. The limit counts a million ticks to
// a millisecond, so anything at or above it becomes Duration::max() instead of wrapping to a
// negative wait.
Duration from_millis_saturating(std::uint64_t ms) {
    constexpr auto limit = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000);
    if (ms >= limit) return Duration::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A template so that const and mutable lists both work. It scans from the front and gives end()
// for an unknown nonce, which callers must check before dereferencing.
template <class Queue>
auto find_nonce(Queue& queue, std::string_view nonce) {
    return std::ranges::find_if(queue, [&](const Pending& p) { return p.nonce == nonce; });
}

// Walks the queue front to back calling `eligible(entry)` for each channel's first entry that
// is not in flight.
template <class Queue, class F>
void for_each_eligible(Queue& queue, F&& eligible) {
    // A channel counts as seen even when its first entry is in flight, which holds back everything
    // behind it. With A1 in flight, then A2 and B1, only B1 is passed on: sending A2 now could
    // overtake A1.
    std::unordered_set<protocol::Snowflake> seen;
    for (auto& entry : queue) {
        if (!seen.insert(entry.channel_id).second) continue;
        if (!entry.in_flight) eligible(entry);
    }
}

}  // namespace

SendVerdict classify_send_failure(const ClientError& error) {
    if (error.is<ClientError::Network>() || error.is<ClientError::Timeout>()) return {true, {}};
    const ApiError* api = error.api();
    // An error that is neither a transport failure nor an API error is final.
    if (!api) return {false, {}};
    if (const auto* limited = api->get_if<ApiError::RateLimited>()) {
        // The server's wait becomes a lower bound: 1500 ms here means that the backoff may wait
        // longer but not less.
        return {true, from_millis_saturating(limited->retry_after_ms)};
    }
    if (api->is<ApiError::Internal>()) return {true, {}};
    if (const auto* unknown = api->get_if<ApiError::Unknown>()) {
        // What a reply without an error body yields for 408 and for 5xx.
        const bool timeout = unknown->code >= 40800 && unknown->code <= 40899;
        // By these ranges a code of 40800 or 50300 is tried again, while 40400 falls through and
        // fails for good.
        if (timeout || unknown->code >= 50000) return {true, {}};
    }
    return {false, {}};
}

// ---------------------------------------------------------------------------------------------

void Outbox::push(Pending entry) {
    queue_.push_back(std::move(entry));
}

// The worker gets copies while the originals stay queued, marked in flight, and go on blocking
// their channel until `acknowledge`, `retry_later` or `fail` settles them by nonce.
std::vector<Pending> Outbox::take_due(Clock::time_point now) {
    std::vector<Pending> taken;
    for_each_eligible(queue_, [&](Pending& entry) {
        // An entry waiting out its backoff is skipped, yet the later ones of its channel are not
        // tried in its place, so the order within a channel survives retries.
        if (entry.due > now) return;
        entry.in_flight = true;
        taken.push_back(entry);
    });
    return taken;
}

// Gives nothing when the queue is empty or when the first entry of every channel is in flight. The
// result may lie in the past, meaning that there is work right now.
std::optional<Clock::time_point> Outbox::next_due() const {
    std::optional<Clock::time_point> next;
    for_each_eligible(queue_, [&](const Pending& entry) {
        if (!next || entry.due < *next) next = entry.due;
    });
    return next;
}

// Reply and echo may both call this for one message. The first call removes the entry and the
// second gets nullopt, which is how callers know to stay silent. The failed list is searched too,
// since an echo can show that a message given up on did arrive.
std::optional<Pending> Outbox::acknowledge(std::string_view nonce) {
    for (auto* list : {&queue_, &failed_}) {
        if (auto it = find_nonce(*list, nonce); it != list->end()) {
            Pending found = std::move(*it);
            list->erase(it);
            return found;
        }
    }
    return std::nullopt;
}

void Outbox::retry_later(std::string_view nonce, Clock::time_point now,
                         std::optional<Duration> min_wait) {
    auto it = find_nonce(queue_, nonce);
    // The echo may have acknowledged the entry while its request was still failing; then there is
    // nothing left to retry.
    if (it == queue_.end()) return;
    // The delay is computed from the count before it is raised, so the first retry uses attempts
    // 0.
    Duration wait =
        backoff::delay_for(retry_base_, retry_max_, it->attempts, backoff::unit_random());
    if (min_wait && *min_wait > wait) wait = *min_wait;
    // `min_wait` can be Duration::max(), which a plain addition to `now` would overflow.
    it->due = saturating_add(now, wait);
    if (it->attempts != std::numeric_limits<std::uint32_t>::max()) ++it->attempts;
    it->in_flight = false;
}

std::optional<Pending> Outbox::fail(std::string_view nonce, ClientError error) {
    auto it = find_nonce(queue_, nonce);
    if (it == queue_.end()) return std::nullopt;
    Pending removed = std::move(*it);
    queue_.erase(it);
    // Room is made before the append, so the list never grows past `max_failed`: with 100 entries
    // the oldest goes and the new one becomes the 100th.
    if (failed_.size() >= max_failed) failed_.pop_front();
    Pending kept = removed;
    kept.in_flight = false;
    kept.error = std::move(error);
    failed_.push_back(std::move(kept));
    // The caller gets the entry as it was queued; only the copy in the failed list carries the
    // error and the cleared flag.
    return removed;
}

bool Outbox::retry_failed(std::string_view nonce, Clock::time_point now, std::uint64_t generation) {
    auto it = find_nonce(failed_, nonce);
    if (it == failed_.end()) return false;
    Pending entry = std::move(*it);
    failed_.erase(it);
    entry.attempts = 0;
    entry.due = now;
    entry.in_flight = false;
    // Without the new generation `take_stale` would remove the entry again as another session's.
    // The nonce and the content stay as they were.
    entry.generation = generation;
    entry.error.reset();
    queue_.push_back(std::move(entry));
    return true;
}

bool Outbox::discard_failed(std::string_view nonce) {
    auto it = find_nonce(failed_, nonce);
    if (it == failed_.end()) return false;
    failed_.erase(it);
    return true;
}

void Outbox::make_due(Clock::time_point now) {
    for (auto& entry : queue_) {
        // An entry in flight is left alone, because its outcome is still open and `retry_later`
        // will set its due time if it fails.
        if (!entry.in_flight) entry.due = now;
    }
}

// Entries in flight are taken as well. The failed list is not touched; `unsent` filters it by
// generation instead.
std::vector<Pending> Outbox::take_stale(std::uint64_t generation) {
    std::vector<Pending> stale;
    std::erase_if(queue_, [&](Pending& entry) {
        if (entry.generation == generation) return false;
        stale.push_back(std::move(entry));
        return true;
    });
    return stale;
}

std::optional<Pending> Outbox::withdraw(std::string_view nonce) {
    auto it = find_nonce(queue_, nonce);
    // An entry in flight is refused, since the worker holds a copy that may already be on its way
    // to the server.
    if (it == queue_.end() || it->in_flight) return std::nullopt;
    Pending removed = std::move(*it);
    queue_.erase(it);
    return removed;
}

std::vector<Pending> Outbox::drain() {
    failed_.clear();
    std::vector<Pending> out(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
    // Moving the entries out leaves empty shells behind, which still have to be removed.
    queue_.clear();
    return out;
}

std::vector<UnsentMessage> Outbox::unsent(std::uint64_t generation) const {
    std::vector<UnsentMessage> out;
    for (const auto& entry : queue_) {
        // An entry in flight is listed as Queued too; the page is not told the two apart.
        if (entry.generation == generation)
            out.push_back({entry.nonce, entry.channel_id, UnsentState::Queued, std::nullopt});
    }
    for (const auto& entry : failed_) {
        if (entry.generation == generation)
            out.push_back({entry.nonce, entry.channel_id, UnsentState::Failed, entry.error});
    }
    return out;
}

}  // namespace client_core
