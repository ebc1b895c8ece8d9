#include "event_bus.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/json/json.hpp"

namespace kestro_desktop {

EventBus::Subscription EventBus::subscribe() {
    Deliver dropped;
    Subscription out;
    {
        std::lock_guard lock(mutex_);
        if (subscribers_.size() >= kMaxSubscriptions) {
            auto oldest = subscribers_.begin();
            dropped = std::move(oldest->second.held);
            subscribers_.erase(oldest);
        }
        out = {next_id_++, next_seq_ - 1};
        subscribers_[out.id].acked = out.cursor;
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
        entries_.push_back(
            Entry{next_seq_++, std::string(event), RawJson{std::move(payload_json)}});
        for (auto& [id, sub] : subscribers_) {
            if (!sub.held) continue;
            answers.emplace_back(std::move(sub.held), batch_after_locked(sub.acked));
            sub.held = nullptr;
        }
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
        auto it = subscribers_.find(id);
        if (it == subscribers_.end()) {
            batch = kNoEvents;
        } else {
            auto& sub = it->second;
            sub.acked = std::max(sub.acked, after);
            previous = std::move(sub.held);
            sub.held = nullptr;
            trim_locked();
            const bool pending = !entries_.empty() && entries_.back().seq > sub.acked;
            if (pending) {
                batch = batch_after_locked(sub.acked);
            } else {
                sub.held = std::move(deliver);
                answer_now = false;
            }
        }
    }
    if (previous) previous(std::string(kNoEvents));
    if (answer_now && deliver) deliver(std::move(batch));
}

std::size_t EventBus::queued() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void EventBus::trim_locked() {
    // Kept until every subscription has acknowledged it.
    std::uint64_t low = next_seq_;
    for (const auto& [id, sub] : subscribers_) low = std::min(low, sub.acked);
    while (!entries_.empty() && entries_.front().seq <= low) entries_.pop_front();
}

std::string EventBus::batch_after_locked(std::uint64_t after) const {
    std::string out;
    protocol::json::Writer w(out);
    w.raw('[');
    bool first = true;
    for (const auto& e : entries_) {
        if (e.seq <= after) continue;
        if (!first) w.raw(',');
        first = false;
        protocol::json::Codec<Entry>::write(w, e);
    }
    w.raw(']');
    return out;
}

}  // namespace kestro_desktop
