#include "client_core/events.hpp"

#include <array>

namespace client_core {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<ClientEventData>> kTypeNames = {
    "connection",    "snapshot",       "guild",           "gateway",     "messageAck",
    "messageFailed", "messagesStale",  "voice",           "voiceNotice", "speaking",
    "audioLevels",   "deviceError",    "deviceRecovered", "soundServer", "stream",
    "shareState",    "uploadProgress", "voiceStats",      "watching",    "error",
    "resync"};

}  // namespace

std::string_view ClientEvent::type_name() const {
    return kTypeNames[data.index()];
}

Receiver<ClientEvent> EventHub::subscribe() {
    auto [sender, receiver] = make_queue<ClientEvent>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(sender));
    return std::move(receiver);
}

void EventHub::emit(ClientEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (subscribers_.empty()) return;
    }
    // Weighed once, as the page will receive it, outside the fan-out's lock.
    const std::size_t bytes = protocol::json::to_json(event).size();
    std::lock_guard lock(mutex_);
    // Numbered under the fan-out's lock, so the numbers rise in the order subscribers see.
    event.seq = ++last_seq_;
    // A refused send means the stream is gone; erase keeps the others' order.
    std::erase_if(subscribers_, [&](Sender<ClientEvent>& sender) {
        return !sender.send_within(event, bytes, bound_, ClientEvent{Resync{}});
    });
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

std::uint64_t EventHub::last_seq() const {
    std::lock_guard lock(mutex_);
    return last_seq_;
}

}  // namespace client_core

void protocol::json::Codec<client_core::ClientEvent>::write(Writer& w,
                                                            const client_core::ClientEvent& event) {
    w.raw('{');
    w.key("type");
    w.string(event.type_name());
    w.raw(',');
    w.key("data");
    std::visit([&](const auto& data) { Codec<std::decay_t<decltype(data)>>::write(w, data); },
               event.data);
    if (event.seq != 0) {
        w.raw(',');
        w.key("seq");
        w.u64(event.seq);
    }
    w.raw('}');
}
