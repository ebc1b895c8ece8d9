// Events on their way to the page, as data: each gets a sequence number and waits until the
// page's poll collects it, so none is lost between two polls and all arrive in order. The page
// subscribes once (receiving the current cursor), then polls with the last number it has seen.
//
// Threading: `publish` may be called from any thread; `subscribe` and `poll` too. A held poll
// is answered from the thread of the `publish` that releases it; the caller of `poll` carries
// the answer to wherever it must go.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kestro_desktop {

class EventBus {
  public:
    // Receives a JSON array: [{"seq": n, "event": name, "payload": value}, ...].
    using Deliver = std::function<void(std::string batch)>;

    // Starts keeping events for a (new) page; events before the returned cursor are dropped.
    std::uint64_t subscribe();
    // Queues an event for the subscribed page; without one the event is dropped, as an event
    // sent to no listener is.
    void publish(std::string_view event, std::string payload_json);
    // Drops the events up to `after` and answers with those behind it, at once when there are
    // any, else when the next one is published. A newer poll answers a held one with [].
    void poll(std::uint64_t after, Deliver deliver);

    std::size_t queued() const;

  private:
    struct Entry {
        std::uint64_t seq;
        std::string event;
        std::string payload;
    };
    std::string batch_locked() const;

    mutable std::mutex mutex_;
    bool subscribed_ = false;
    std::uint64_t next_seq_ = 1;
    std::deque<Entry> entries_;
    Deliver held_;
};

}  // namespace kestro_desktop
