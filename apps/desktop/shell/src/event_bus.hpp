// Events on their way to the page, as data: each gets a sequence number and waits until every
// subscribed page's poll has collected it, so none is lost between two polls and all arrive in
// order. A page subscribes once (receiving its id and cursor), then polls with the last number
// it has seen; each subscription keeps its own place, so two never steal each other's events.
//
// What waits is bounded. A page that falls too far behind (its backlog over the bus's limits),
// that has not polled for a while (a reloaded page's old subscription), or whose events were
// dropped before they reached the bus (`resync_all`) loses its backlog: its next batch starts
// with one "events://resync" delivery in place of what it missed, and the page reads its state
// afresh from the core, which stays the truth. A batch holds a limited share of the backlog
// (see `EventBusLimits`); the rest comes with the next poll.
//
// Threading: every operation may be called from any thread. A held poll is answered from the
// thread of the `publish` that releases it; the caller of `poll` carries the answer on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/json/json.hpp"

namespace kestro_desktop {

// JSON text kept as it is and written unchanged: a payload its publisher has written already.
struct RawJson {
    std::string text;
};

// How much the bus keeps and hands out. Sizes count an event's name and payload.
struct EventBusLimits {
    // A subscription further behind than this loses its backlog to one resync.
    std::size_t backlog_count = 8192;
    std::size_t backlog_bytes = 32 * 1024 * 1024;
    // One poll's answer: another event is added while the answer written so far is under
    // `batch_count` events and `batch_bytes`, so an answer can exceed `batch_bytes` by up to one
    // whole event, whatever its size; the first event always goes, however large.
    std::size_t batch_count = 512;
    std::size_t batch_bytes = 1024 * 1024;
    // A subscription that has not polled for this long, with no poll held, keeps nothing.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

class EventBus {
  public:
    using Clock = std::chrono::steady_clock;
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
    // The delivery that stands for a dropped backlog (its payload is null).
    static constexpr std::string_view kResyncEvent = "events://resync";

    // A reloaded page leaves its old subscription behind: the oldest goes beyond this many.
    static constexpr std::size_t kMaxSubscriptions = 4;

    explicit EventBus(EventBusLimits limits = {}, std::function<Clock::time_point()> now = Clock::now);

    // Starts keeping events for a (new) page from now on.
    Subscription subscribe();
    // Queues an event for the subscribed pages; without any, the event is dropped, as an event
    // sent to no listener is. False when it was dropped.
    bool publish(std::string_view event, std::string payload_json);
    // Acknowledges the events up to `after` and answers with those behind it, at once when
    // there are any, else when the next one is published. A newer poll of the same
    // subscription answers a held one with []. An unknown subscription gets [] at once.
    void poll(std::uint64_t id, std::uint64_t after, Deliver deliver);
    // Events were lost before they reached the bus: every page drops its backlog and is told
    // to read its state afresh.
    void resync_all();

    // The events kept, and their size.
    std::size_t queued() const;
    std::size_t queued_bytes() const;

  private:
    struct Kept {
        Entry entry;
        std::uint64_t bytes_before = 0;  // what was published before it, in bytes
    };
    struct Subscriber {
        std::uint64_t acked = 0;
        // The backlog up to this number was dropped; the page is told until it has seen it.
        std::optional<std::uint64_t> lost;
        Deliver held;
        // When the page last came (subscribed or polled) or its held poll was last answered.
        Clock::time_point last_seen;
    };
    std::uint64_t newest_locked() const { return next_seq_ - 1; }
    // Appends an entry, drops the backlogs now too long and answers the held polls.
    void push_locked(std::string_view event, std::string payload_json,
                     std::vector<std::pair<Deliver, std::string>>& answers);
    bool too_far_behind_locked(const Subscriber& sub) const;
    void drop_backlog_locked(Subscriber& sub);
    void expire_idle_locked(Clock::time_point now);
    // Answers a held poll, if any, with the subscription's batch.
    void answer_held_locked(Subscriber& sub, Clock::time_point now,
                            std::vector<std::pair<Deliver, std::string>>& answers);
    std::string batch_locked(const Subscriber& sub) const;
    void trim_locked();

    const EventBusLimits limits_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::uint64_t next_seq_ = 1;
    std::uint64_t next_id_ = 1;
    std::uint64_t published_bytes_ = 0;
    std::deque<Kept> entries_;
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
