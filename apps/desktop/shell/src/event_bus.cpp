#include "event_bus.hpp"

#include "protocol/json/json.hpp"

namespace kestro_desktop {

std::uint64_t EventBus::subscribe() {
    Deliver previous;
    std::uint64_t cursor;
    {
        std::lock_guard lock(mutex_);
        subscribed_ = true;
        entries_.clear();
        cursor = next_seq_ - 1;
        previous = std::move(held_);
        held_ = nullptr;
    }
    if (previous) previous("[]");
    return cursor;
}

void EventBus::publish(std::string_view event, std::string payload_json) {
    Deliver deliver;
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        if (!subscribed_) return;
        entries_.push_back(Entry{next_seq_++, std::string(event), std::move(payload_json)});
        if (!held_) return;
        deliver = std::move(held_);
        held_ = nullptr;
        batch = batch_locked();
    }
    deliver(std::move(batch));
}

void EventBus::poll(std::uint64_t after, Deliver deliver) {
    Deliver previous;
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        while (!entries_.empty() && entries_.front().seq <= after) entries_.pop_front();
        previous = std::move(held_);
        held_ = nullptr;
        if (entries_.empty()) {
            held_ = std::move(deliver);
        } else {
            batch = batch_locked();
        }
    }
    if (previous) previous("[]");
    if (deliver) deliver(std::move(batch));
}

std::size_t EventBus::queued() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string EventBus::batch_locked() const {
    std::string out = "[";
    for (const auto& e : entries_) {
        if (out.size() > 1) out += ',';
        out += "{\"seq\":";
        out += std::to_string(e.seq);
        out += ",\"event\":";
        protocol::json::write_to(out, e.event);
        out += ",\"payload\":";
        out += e.payload;
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace kestro_desktop
