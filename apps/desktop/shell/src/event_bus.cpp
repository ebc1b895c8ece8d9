/*
 * Keeps published events in one shared queue and hands each subscription its part as a JSON array.
 * `publish` appends an entry and answers held polls; `poll` acknowledges, then either answers or
 * parks its callback. Answering does not move `acked`, so entries stay queued until a later poll
 * confirms them or the backlog is dropped. Methods ending in `_locked` expect `mutex_` to be held,
 * and callbacks run only after it is released, so a callback may call the bus again without
 * deadlocking.
 */
#include "event_bus.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/json/json.hpp"

namespace kestro_desktop {

namespace {

// The bytes an event stands for: its name, its payload and the delivery's own keys.
std::size_t weight(const EventBus::Entry& e) {
    return e.event.size() + e.payload.text.size() + 40;
}

}  // namespace

EventBus::EventBus(EventBusLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

EventBus::Subscription EventBus::subscribe() {
    Deliver dropped;
    Subscription out;
    {
        std::lock_guard lock(mutex_);
        if (subscribers_.size() >= kMaxSubscriptions) {
            // Ids only grow and the map is ordered by id, so the first element is the oldest
            // subscription. Its held poll is answered below, outside the lock.
            auto oldest = subscribers_.begin();
            dropped = std::move(oldest->second.held);
            subscribers_.erase(oldest);
        }
        out = {next_id_++, newest_locked()};
        auto& sub = subscribers_[out.id];
        sub.acked = out.cursor;
        sub.last_seen = now_();
        // The evicted subscription may have been the last one holding entries back.
        trim_locked();
    }
    if (dropped) dropped(std::string(kNoEvents));
    return out;
}

bool EventBus::publish(std::string_view event, std::string payload_json) {
    std::vector<std::pair<Deliver, std::string>> answers;
    {
        std::lock_guard lock(mutex_);
        if (subscribers_.empty()) return false;
        push_locked(event, std::move(payload_json), answers);
    }
    for (auto& [deliver, batch] : answers) deliver(std::move(batch));
    return true;
}

void EventBus::poll(std::uint64_t id, std::uint64_t after, Deliver deliver) {
    Deliver previous;
    std::string batch;
    bool answer_now = true;
    {
        std::lock_guard lock(mutex_);
        const auto now = now_();
        expire_idle_locked(now);
        auto it = subscribers_.find(id);
        if (it == subscribers_.end()) {
            batch = kNoEvents;
        } else {
            auto& sub = it->second;
            sub.last_seen = now;
            // A number the bus never gave out acknowledges no more than everything.
            sub.acked = std::max(sub.acked, std::min(after, newest_locked()));
            // Only a poll that reports having seen the resync's number clears the mark; until then
            // each batch repeats the resync.
            if (sub.lost && after >= *sub.lost) sub.lost.reset();
            // Taken out before the new callback is parked, so the replaced poll still gets its
            // empty answer.
            previous = std::move(sub.held);
            sub.held = nullptr;
            trim_locked();
            if (sub.lost || newest_locked() > sub.acked) {
                batch = batch_locked(sub);
            } else {
                sub.held = std::move(deliver);
                answer_now = false;
            }
        }
    }
    if (previous) previous(std::string(kNoEvents));
    if (answer_now && deliver) deliver(std::move(batch));
}

void EventBus::resync_all() {
    std::vector<std::pair<Deliver, std::string>> answers;
    {
        std::lock_guard lock(mutex_);
        if (subscribers_.empty()) return;
        // Every backlog goes, and the resync is an entry of its own: a page that has seen
        // everything on the bus still missed what never reached it.
        for (auto& [id, sub] : subscribers_) {
            // Moving `acked` first leaves the resync pushed below as the only waiting entry.
            // Clearing `lost` keeps a second resync out of the same batch.
            sub.acked = newest_locked();
            sub.lost.reset();
        }
        trim_locked();
        push_locked(kResyncEvent, "null", answers);
    }
    for (auto& [deliver, batch] : answers) deliver(std::move(batch));
}

std::size_t EventBus::queued() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t EventBus::queued_bytes() const {
    std::lock_guard lock(mutex_);
    // Both values are running totals: if entries of 50, 60 and 70 bytes were published and the
    // first is gone, this is 180 - 50 = 130.
    return entries_.empty() ? 0 : published_bytes_ - entries_.front().bytes_before;
}

void EventBus::push_locked(std::string_view event, std::string payload_json,
                           std::vector<std::pair<Deliver, std::string>>& answers) {
    Kept kept{Entry{next_seq_++, std::string(event), RawJson{std::move(payload_json)}},
              published_bytes_};
    published_bytes_ += weight(kept.entry);
    entries_.push_back(std::move(kept));
    // After the new entry, so that a subscription gone quiet keeps that one back neither.
    const auto now = now_();
    expire_idle_locked(now);
    for (auto& [id, sub] : subscribers_) {
        // Dropping comes before answering, so a batch built now already opens with the resync.
        if (too_far_behind_locked(sub)) drop_backlog_locked(sub);
        answer_held_locked(sub, now, answers);
    }
    trim_locked();
}

// Relies on `acked` never exceeding the newest number, which keeps the unsigned subtraction from
// wrapping.
bool EventBus::too_far_behind_locked(const Subscriber& sub) const {
    const std::uint64_t count = newest_locked() - sub.acked;
    if (count == 0) return false;
    if (count > limits_.backlog_count) return true;
    // Entries run without gaps from the front, and everything after `acked` is kept.
    const auto& first = entries_[sub.acked + 1 - entries_.front().entry.seq];
    // A single waiting event is never dropped for its size alone.
    return count > 1 && published_bytes_ - first.bytes_before > limits_.backlog_bytes;
}

void EventBus::drop_backlog_locked(Subscriber& sub) {
    // With 20 as the newest number, both fields become 20: the resync carries 20, and a poll with
    // `after` 20 clears it.
    sub.acked = newest_locked();
    sub.lost = sub.acked;
}

void EventBus::expire_idle_locked(Clock::time_point now) {
    for (auto& [id, sub] : subscribers_)
        if (!sub.held && sub.acked < newest_locked() && now - sub.last_seen > limits_.idle)
            drop_backlog_locked(sub);
}

void EventBus::answer_held_locked(Subscriber& sub, Clock::time_point now,
                                  std::vector<std::pair<Deliver, std::string>>& answers) {
    if (!sub.held) return;
    answers.emplace_back(std::move(sub.held), batch_locked(sub));
    // A moved-from `std::function` has an unspecified state, so it is emptied explicitly.
    sub.held = nullptr;
    // A poll held for long is no sign of a page gone: its quiet time starts now.
    sub.last_seen = now;
}

void EventBus::trim_locked() {
    // Kept until every subscription has acknowledged it.
    std::uint64_t low = next_seq_;
    // Without subscriptions `low` stays above every queued number and the whole queue is cleared.
    for (const auto& [id, sub] : subscribers_) low = std::min(low, sub.acked);
    while (!entries_.empty() && entries_.front().entry.seq <= low) entries_.pop_front();
}

std::string EventBus::batch_locked(const Subscriber& sub) const {
    std::string out;
    protocol::json::Writer w(out);
    w.raw('[');
    std::size_t count = 0;
    if (sub.lost) {
        const Entry resync{*sub.lost, std::string(kResyncEvent), RawJson{"null"}};
        protocol::json::Codec<Entry>::write(w, resync);
        ++count;
    }
    // Measured after the resync, so its bytes do not use up the events' share, though it does
    // count toward `batch_count`.
    const std::size_t start = out.size();
    // Guards the unsigned index below from wrapping. When everything is acknowledged, the index
    // equals the queue's size and the loop adds nothing.
    if (!entries_.empty() && sub.acked >= entries_.front().entry.seq - 1) {
        for (auto i = sub.acked + 1 - entries_.front().entry.seq; i < entries_.size(); ++i) {
            if (count >= limits_.batch_count ||
                (count > 0 && out.size() - start >= limits_.batch_bytes))
                break;
            if (count > 0) w.raw(',');
            protocol::json::Codec<Entry>::write(w, entries_[i].entry);
            ++count;
        }
    }
    w.raw(']');
    return out;
}

}  // namespace kestro_desktop
