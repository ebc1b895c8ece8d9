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

namespace kestro_desktop {

class EventBus {
  public:
    // Receives a JSON array: [{"seq": n, "event": name, "payload": value}, ...].
    using Deliver = std::function<void(std::string batch)>;

    struct Subscription {
        std::uint64_t id;
        std::uint64_t cursor;  // the last number already published
    };

    // A reloaded page leaves its old subscription behind: the oldest goes beyond this many.
    static constexpr std::size_t kMaxSubscriptions = 4;

    // Starts keeping events for a (new) page from now on.
    Subscription subscribe();
    // Queues an event for the subscribed pages; without any, the event is dropped, as an event
    // sent to no listener is.
    void publish(std::string_view event, std::string payload_json);
    // Acknowledges the events up to `after` and answers with those behind it, at once when
    // there are any, else when the next one is published. A newer poll of the same
    // subscription answers a held one with []. An unknown subscription gets [] at once.
    void poll(std::uint64_t id, std::uint64_t after, Deliver deliver);

    std::size_t queued() const;

  private:
    struct Entry {
        std::uint64_t seq;
        std::string event;
        std::string payload;
    };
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
