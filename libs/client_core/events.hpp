// The client event stream: every change the core reports to its host, with the page's JSON form
// {"type", "data"}, and the hub that fans each event out to all subscribers.
//
// Threading: `EventHub::emit` and `subscribe` may be called from any thread or task, also while
// the caller holds its own locks; the hub's mutex guards the subscriber list and the whole fan-out
// of one event, so every subscriber sees the same total order. Emit never waits for a reader:
// each subscriber's queue is bounded instead, and one that falls too far behind loses what it
// had not read to a single Resync. An `EventStream` is read by one consumer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"
#include "client_core/share.hpp"
#include "client_core/sync.hpp"
#include "client_core/types.hpp"
#include "client_core/voice.hpp"
#include "protocol/model/message.hpp"
#include "protocol/rest/guild.hpp"

namespace client_core {

// A dispatch event of the gateway, held immutable and written in its wire form {"t", "d"}.
// Type-erased over the event type so that the stream does not depend on the gateway's event
// set; copies share the one immutable event.
class GatewayEvent {
  public:
    template <class E>
    explicit GatewayEvent(E event) : held_(std::make_shared<const Held<E>>(std::move(event))) {}

    // The event, when it is of type E.
    template <class E>
    const E* get() const {
        const auto* held = dynamic_cast<const Held<E>*>(held_.get());
        return held ? &held->event : nullptr;
    }

    void write(protocol::json::Writer& w) const { held_->write(w); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void write(protocol::json::Writer& w) const = 0;
    };
    template <class E>
    struct Held final : Base {
        explicit Held(E e) : event(std::move(e)) {}
        void write(protocol::json::Writer& w) const override {
            protocol::json::Codec<E>::write(w, event);
        }
        E event;
    };
    std::shared_ptr<const Base> held_;
};

struct MessageAck {
    std::string nonce;
    protocol::model::Message message;
};

struct MessageFailed {
    std::string nonce;
    ClientError error;
};

// The core dropped its window of the channel's messages: what the page shows of it may miss
// some, so it reads the newest page again.
struct MessagesStale {
    Snowflake channel_id;
};

struct Speaking {
    Snowflake user_id;
    bool speaking = false;
};

struct DeviceError {
    bool input = false;  // capture side; false for playback
    std::string message;
};

// A device that had failed is open and running again: the fault's notice can go.
struct DeviceRecovered {
    bool input = false;  // capture side; false for playback
};

// The sound server stopped answering (the audio engine keeps trying to reach it) or answers
// again: while it is away, the devices' own errors are not the news.
struct SoundServer {
    bool answering = false;
};

struct StreamLive {
    Snowflake user_id;
    bool live = false;
};

struct UploadProgress {
    std::string upload_id;
    std::uint64_t sent = 0;  // bytes
    std::uint64_t total = 0;
};

struct Watching {
    Snowflake user_id;
    bool watching = false;
};

// The subscriber fell too far behind: the events it had not read were dropped, so what it
// built from them may be stale and it reads the state afresh (the snapshot, the windows).
struct Resync {};

// The alternatives' order is the order of the event types' words in `ClientEvent::type_name`.
using ClientEventData =
    std::variant<ConnectionStatus, ClientSnapshot, protocol::rest::GuildSnapshot, GatewayEvent,
                 MessageAck, MessageFailed, MessagesStale, VoiceStatus, VoiceNotice, Speaking,
                 AudioLevels, DeviceError, DeviceRecovered, SoundServer, StreamLive, ShareState,
                 UploadProgress, VoiceStats, Watching, ClientError, Resync>;

struct ClientEvent {
    ClientEventData data;
    // The hub's number for it, rising in the order every subscriber receives them; 0 for an
    // event no hub emitted. A snapshot names the last number emitted before it was read.
    std::uint64_t seq = 0;

    // "connection", "snapshot", ..., "error", "resync".
    std::string_view type_name() const;
};

// The receiving end of one subscriber's queue. Dropping it closes the queue; the hub forgets the
// subscriber at its next emit.
class EventStream {
  public:
    explicit EventStream(Receiver<ClientEvent> receiver) : receiver_(std::move(receiver)) {}

    // The next event; none once the queue is drained and the hub is gone.
    boost::asio::awaitable<std::optional<ClientEvent>> recv() { return receiver_.receive(); }
    // An event already queued, without waiting.
    std::optional<ClientEvent> try_recv() { return receiver_.try_receive(); }

  private:
    Receiver<ClientEvent> receiver_;
};

// What one subscriber's queue may hold, in events and in their JSON size: far more than a
// reader that keeps up ever has waiting (a large guild's snapshot is a few MB).
inline constexpr QueueBound kSubscriberBound{8192, 32 * 1024 * 1024};

class EventHub {
  public:
    explicit EventHub(QueueBound bound = kSubscriberBound) : bound_(bound) {}
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A subscriber receives only events emitted after it subscribed.
    Receiver<ClientEvent> subscribe();

    // A copy to every live subscriber, in subscription order, numbered (`seq`) as it goes out;
    // subscribers whose stream was dropped are removed here. A subscriber whose queue would go
    // over the bound gets one Resync in place of everything it had queued. Never fails.
    void emit(ClientEvent event);

    // Subscribers still held, closed ones included until the next emit.
    std::size_t subscriber_count() const;

    // The number of the last event handed to subscribers. Read before a state, it tells which
    // events may be newer than that state: those numbered after it.
    std::uint64_t last_seq() const;

  private:
    const QueueBound bound_;
    mutable std::mutex mutex_;
    std::vector<Sender<ClientEvent>> subscribers_;
    std::uint64_t last_seq_ = 0;
};

}  // namespace client_core

template <>
struct protocol::json::Codec<client_core::GatewayEvent> {
    static std::string expected() { return "a gateway event"; }
    static void write(Writer& w, const client_core::GatewayEvent& event) { event.write(w); }
};

template <>
struct protocol::json::Record<client_core::MessageAck> {
    using S = client_core::MessageAck;
    static constexpr std::string_view name = "MessageAck";
    static constexpr auto fields = std::tuple{
        field("nonce", &S::nonce),
        field("message", &S::message),
    };
};

template <>
struct protocol::json::Record<client_core::MessageFailed> {
    using S = client_core::MessageFailed;
    static constexpr std::string_view name = "MessageFailed";
    static constexpr auto fields = std::tuple{
        field("nonce", &S::nonce),
        field("error", &S::error),
    };
};

template <>
struct protocol::json::Record<client_core::MessagesStale> {
    using S = client_core::MessagesStale;
    static constexpr std::string_view name = "MessagesStale";
    static constexpr auto fields = std::tuple{
        field("channelId", &S::channel_id),
    };
};

template <>
struct protocol::json::Codec<client_core::Resync> {
    static std::string expected() { return "a resync"; }
    static void write(Writer& w, const client_core::Resync&) { w.null(); }
};

template <>
struct protocol::json::Record<client_core::Speaking> {
    using S = client_core::Speaking;
    static constexpr std::string_view name = "Speaking";
    static constexpr auto fields = std::tuple{
        field("userId", &S::user_id),
        field("speaking", &S::speaking),
    };
};

template <>
struct protocol::json::Record<client_core::DeviceError> {
    using S = client_core::DeviceError;
    static constexpr std::string_view name = "DeviceError";
    static constexpr auto fields = std::tuple{
        field("input", &S::input),
        field("message", &S::message),
    };
};

template <>
struct protocol::json::Record<client_core::DeviceRecovered> {
    using S = client_core::DeviceRecovered;
    static constexpr std::string_view name = "DeviceRecovered";
    static constexpr auto fields = std::tuple{
        field("input", &S::input),
    };
};

template <>
struct protocol::json::Record<client_core::SoundServer> {
    using S = client_core::SoundServer;
    static constexpr std::string_view name = "SoundServer";
    static constexpr auto fields = std::tuple{
        field("answering", &S::answering),
    };
};

template <>
struct protocol::json::Record<client_core::StreamLive> {
    using S = client_core::StreamLive;
    static constexpr std::string_view name = "StreamLive";
    static constexpr auto fields = std::tuple{
        field("userId", &S::user_id),
        field("live", &S::live),
    };
};

template <>
struct protocol::json::Record<client_core::UploadProgress> {
    using S = client_core::UploadProgress;
    static constexpr std::string_view name = "UploadProgress";
    static constexpr auto fields = std::tuple{
        field("uploadId", &S::upload_id),
        field("sent", &S::sent),
        field("total", &S::total),
    };
};

template <>
struct protocol::json::Record<client_core::Watching> {
    using S = client_core::Watching;
    static constexpr std::string_view name = "Watching";
    static constexpr auto fields = std::tuple{
        field("userId", &S::user_id),
        field("watching", &S::watching),
    };
};

// {"type": word, "data": payload}; there is no reading of client events.
template <>
struct protocol::json::Codec<client_core::ClientEvent> {
    static std::string expected() { return "a client event"; }
    static void write(Writer& w, const client_core::ClientEvent& event);
};
