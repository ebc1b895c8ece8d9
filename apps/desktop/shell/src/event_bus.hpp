// Events on their way to the page, as data: each gets a sequence number and waits until every
// subscribed page's poll has collected it, so none is lost between two polls and all arrive in
// order. A page subscribes once (receiving its id and cursor), then polls with the last number
// it has seen; each subscription keeps its own place, so two never steal each other's events.
//
// Threading: every operation may be called from any thread. A held poll is answered from the
// thread of the `publish` that releases it; the caller of `poll` carries the answer on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/json/json.hpp"

namespace kestro_desktop {

// JSON text kept as it is and written unchanged: a payload its publisher has written already.
struct RawJson {
    std::string text;
};

class EventBus {
  public:
    // Receives a JSON array: [{"seq": n, "event": name, "payload": value}, ...].
    using Deliver = std::function<void(std::string batch)>;

    struct Subscription {
        std::uint64_t id = 0;
        std::uint64_t cursor = 0;  // the last number already published
    };

    // One queued event, as the page receives it.
    struct Entry {
        std::uint64_t seq = 0;
        std::string event;
        RawJson payload;
    };

    // The batch of a poll that has nothing for the page.
    static constexpr std::string_view kNoEvents = "[]";

    // A reloaded page leaves its old subscription behind: the oldest goes beyond this many.
    static constexpr std::size_t kMaxSubscriptions = 4;

    // Starts keeping events for a (new) page from now on.
    Subscription subscribe();
    // Queues an event for the subscribed pages; without any, the event is dropped, as an event
    // sent to no listener is. False when it was dropped.
    bool publish(std::string_view event, std::string payload_json);
    // Acknowledges the events up to `after` and answers with those behind it, at once when
    // there are any, else when the next one is published. A newer poll of the same
    // subscription answers a held one with []. An unknown subscription gets [] at once.
    void poll(std::uint64_t id, std::uint64_t after, Deliver deliver);

    std::size_t queued() const;

  private:
    struct Subscriber {
        std::uint64_t acked = 0;
        Deliver held;
    };
    std::string batch_after_locked(std::uint64_t after) const;
    void trim_locked();

    mutable std::mutex mutex_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t next_id_ = 1;
    std::deque<Entry> entries_;
    std::map<std::uint64_t, Subscriber> subscribers_;
};

}  // namespace kestro_desktop

template <>
struct protocol::json::Codec<kestro_desktop::RawJson> {
    static std::string expected() { return "JSON text"; }
    static void write(Writer& w, const kestro_desktop::RawJson& json) { w.raw(json.text); }
};

template <>
struct protocol::json::Record<kestro_desktop::EventBus::Subscription> {
    using S = kestro_desktop::EventBus::Subscription;
    static constexpr std::string_view name = "Subscription";
    static constexpr auto fields = std::tuple{
        field("id", &S::id),
        field("cursor", &S::cursor),
    };
};

template <>
struct protocol::json::Record<kestro_desktop::EventBus::Entry> {
    using E = kestro_desktop::EventBus::Entry;
    static constexpr std::string_view name = "Delivery";
    static constexpr auto fields = std::tuple{
        field("seq", &E::seq),
        field("event", &E::event),
        field("payload", &E::payload),
    };
};
